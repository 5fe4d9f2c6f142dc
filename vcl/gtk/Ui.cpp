// The connection to the window system and message boxes, over GTK 3.
#include "Parts.h"

#include <gtk/gtk.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

namespace vcl::platform {
namespace {

constexpr int IdOk = 1;

struct BoxIcon {
    GtkMessageType type;
    const char* iconName; // in the icon theme; null for none
    const char* label;    // what assistive technology reads for the picture
};

BoxIcon IconFor(int Flags) {
    switch (Flags & mbIconMask) {
    case mbIconError:
        return {GTK_MESSAGE_ERROR, "dialog-error", "Error"};
    case mbIconQuestion:
        return {GTK_MESSAGE_QUESTION, "dialog-question", "Question"};
    case mbIconWarning:
        return {GTK_MESSAGE_WARNING, "dialog-warning", "Warning"};
    case mbIconInformation:
        return {GTK_MESSAGE_INFO, "dialog-information", "Information"};
    default:
        return {GTK_MESSAGE_OTHER, nullptr, nullptr};
    }
}

// The window the box belongs to: the active one, else one the program shows, else Fallback.
GtkWindow* OwnerWindow(THandle Fallback) {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* active = nullptr;
    GtkWindow* shown = nullptr;
    for (GList* item = windows; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
            !gtk_widget_get_mapped(GTK_WIDGET(window))) {
            continue;
        }
        if (gtk_window_is_active(window)) {
            active = window;
        } else if (!shown) {
            shown = window;
        }
    }
    g_list_free(windows);
    if (!active && !shown && Fallback && GTK_IS_WINDOW(Fallback)) {
        shown = GTK_WINDOW(Fallback);
    }
    return active ? active : shown;
}

// Since GTK 3.12 a message dialog draws no picture of its own: put the theme's icon where the
// picture used to be, to the left of the text.
void AddIcon(GtkWidget* Box, const BoxIcon& Icon) {
    if (!Icon.iconName) {
        return;
    }
    GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(Box));
    GtkWidget* row = text ? gtk_widget_get_parent(text) : nullptr;
    if (!row || !GTK_IS_BOX(row)) {
        return;
    }
    // The full-colour picture where the theme has one, else its symbolic form; a theme with
    // neither gets no picture rather than a "missing image" one.
    std::string name = Icon.iconName;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!theme) {
        return;
    }
    if (!gtk_icon_theme_has_icon(theme, name.c_str())) {
        name += "-symbolic";
        if (!gtk_icon_theme_has_icon(theme, name.c_str())) {
            return;
        }
    }
    GtkWidget* image = gtk_image_new_from_icon_name(name.c_str(), GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    AtkObject* accessible = gtk_widget_get_accessible(image);
    atk_object_set_name(accessible, Icon.label);
    atk_object_set_description(accessible, name.c_str());
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_widget_show(image);
}

// A box of a program without windows has no parent to be transient for, which GTK reports on
// every box; that is how such a program's boxes are meant to be, so keep it quiet.
void QuietLog(const gchar* Domain, GLogLevelFlags Level, const gchar* Message, gpointer Data) {
    if (Message && std::strstr(Message, "mapped without a transient parent")) {
        return;
    }
    g_log_default_handler(Domain, Level, Message, Data);
}

// Like a system message box: moved and closed, never resized, minimised or maximised, where the
// window manager honours the hints.
void LimitFunctions(GtkWidget* Box, gpointer) {
    if (GdkWindow* window = gtk_widget_get_window(Box)) {
        gdk_window_set_functions(window,
                                 static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
    }
}

class GtkUi final : public SystemUi {
public:
    explicit GtkUi(std::function<void()> Connected) : connected_(std::move(Connected)) {}

    bool Initialize(String& Display) override {
        const std::string program = ToUtf8(FileNameOf(ExecutableName()));
        if (!g_get_prgname() && !program.empty()) {
            g_set_prgname(program.c_str());
        }
        if (!gtk_init_check(nullptr, nullptr)) {
            Display = FromUtf8(DisplayName());
            return false;
        }
        g_log_set_handler("Gtk", G_LOG_LEVEL_MESSAGE, QuietLog, nullptr);
        if (connected_) {
            connected_();
        }
        return true;
    }

    int MessageBox(THandle Owner, const String& Text, const Char* Caption, int Flags) override {
        const BoxIcon icon = IconFor(Flags);
        GtkWindow* owner = OwnerWindow(Owner);
        const auto modality = static_cast<GtkDialogFlags>(
            GTK_DIALOG_MODAL | (owner ? GTK_DIALOG_DESTROY_WITH_PARENT : 0));
        GtkWidget* box = gtk_message_dialog_new(owner, modality, icon.type, GTK_BUTTONS_OK, "%s",
                                                ToUtf8(Text).c_str());
        gtk_window_set_title(GTK_WINDOW(box), Caption ? ToUtf8(Caption).c_str() : "Error");
        if (!owner) {
            gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
        }
        AddIcon(box, icon);
        gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
        g_signal_connect(box, "realize", G_CALLBACK(LimitFunctions), nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        // Modal: while it runs, a grab keeps input from every other window of the program.
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        return IdOk; // the one button; closing the box counts as pressing it
    }

    String ExecutableName() override {
        char path[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        return n > 0 ? FromUtf8(std::string(path, static_cast<std::size_t>(n))) : String();
    }

private:
    static std::string DisplayName() {
        if (const char* arg = gdk_get_display_arg_name()) {
            return arg;
        }
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (x11 && *x11) {
            return x11;
        }
        if (wayland && *wayland) {
            return wayland;
        }
        return {};
    }

    std::function<void()> connected_;
};

} // namespace

std::unique_ptr<SystemUi> NewGtkUi(std::function<void()> Connected) {
    return std::make_unique<GtkUi>(std::move(Connected));
}

} // namespace vcl::platform
