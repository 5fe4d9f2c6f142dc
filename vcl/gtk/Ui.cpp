// Placeholder: message boxes over GTK.
#include "../Platform.h"

#include <gtk/gtk.h>

#include <climits>
#include <string>
#include <unistd.h>

namespace vcl::platform {
namespace {

class GtkUi final : public SystemUi {
public:
    bool Initialize(String& Error) override {
        if (!gtk_init_check(nullptr, nullptr)) {
            Error = u"clipexport: cannot open display";
            return false;
        }
        return true;
    }

    int MessageBox(const String& Text, const Char* Caption, int Flags) override {
        (void)Flags;
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_OK, "%s", ToUtf8(Text).c_str());
        gtk_window_set_title(GTK_WINDOW(box), Caption ? ToUtf8(Caption).c_str() : "Error");
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        return 1;
    }

    String ExecutableName() override {
        char path[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        return n > 0 ? FromUtf8(std::string(path, static_cast<std::size_t>(n))) : String();
    }
};

} // namespace

SystemUi& DefaultUi() {
    static auto* ui = new GtkUi();
    return *ui;
}

} // namespace vcl::platform
