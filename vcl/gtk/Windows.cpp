// Forms, the application window and the event loop over GTK 3.
#include "Parts.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vcl::platform {
namespace {

// Owns one reference to a GObject.
template <class T> struct GObjectRef {
    T* Object = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* Owned) : Object(Owned) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (Object) {
            g_object_unref(Object);
        }
    }
};

// Owns a top-level widget: destroys it, then drops the reference.
struct WidgetRef {
    GtkWidget* Widget = nullptr;
    explicit WidgetRef(GtkWidget* Floating) : Widget(GTK_WIDGET(g_object_ref_sink(Floating))) {}
    WidgetRef(const WidgetRef&) = delete;
    WidgetRef& operator=(const WidgetRef&) = delete;
    ~WidgetRef() {
        gtk_widget_destroy(Widget);
        g_object_unref(Widget);
    }
};

// Runs the body of a GTK callback: no C++ exception may unwind through GTK's C frames. A failure
// goes to the framework's failure display, as one in a window procedure does on Windows.
template <class R, class F> R Guarded(R Fallback, F&& Body) noexcept {
    try {
        return Body();
    } catch (...) {
        HandleFailure();
        return Fallback;
    }
}

// Text quoted for a CSS string.
std::string CssString(const std::string& Text) {
    std::string quoted = "\"";
    for (const char c : Text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\A ";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The form's font and the Windows proportions of its buttons, in logical pixels. Adwaita's
// buttons keep a minimum height of 34 px and wide padding unless told otherwise.
std::string FormCss(const NativeFormDesign& Design, int Scale) {
    // A negative height is the character height, which is what a pixel size means to Pango; a
    // positive one is the cell height, of which the character takes about this much.
    const double cell = Design.FontHeight < 0 ? -Design.FontHeight : Design.FontHeight * 0.8;
    const double size = cell / Scale;
    std::string decoration;
    if (Design.FontUnderline) {
        decoration += " underline";
    }
    if (Design.FontStrikeOut) {
        decoration += " line-through";
    }
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", size);
    std::string css = "window, button, label {";
    if (!Design.FontName.empty()) {
        css += " font-family: " + CssString(ToUtf8(Design.FontName)) + ";";
    }
    if (size > 0) {
        css += std::string(" font-size: ") + number + "px;";
    }
    css += Design.FontBold ? " font-weight: bold;" : " font-weight: normal;";
    css += Design.FontItalic ? " font-style: italic;" : " font-style: normal;";
    css += " }\n";
    css += "window { background-color: @theme_bg_color; }\n";
    css += "button { min-height: 0; min-width: 0; padding: 0 4px; }\n";
    if (!decoration.empty()) {
        css += "label { text-decoration-line:" + decoration + "; }\n";
    }
    return css;
}

// The point is in physical pixels, each monitor's geometry in its own logical ones.
GdkMonitor* MonitorNearest(GdkDisplay* Display, int X, int Y) {
    GdkMonitor* nearest = nullptr;
    long long best = -1;
    const int count = gdk_display_get_n_monitors(Display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(Display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        const long long left = static_cast<long long>(area.x) * scale;
        const long long top = static_cast<long long>(area.y) * scale;
        const long long right = left + static_cast<long long>(area.width) * scale;
        const long long bottom = top + static_cast<long long>(area.height) * scale;
        const long long dx = X < left ? left - X : X >= right ? X - right + 1 : 0;
        const long long dy = Y < top ? top - Y : Y >= bottom ? Y - bottom + 1 : 0;
        const long long distance = dx * dx + dy * dy;
        if (best < 0 || distance < best) {
            best = distance;
            nearest = monitor;
        }
    }
    return nearest;
}

// The program's icon from the pixels the build decoded (no image loader to load at start-up):
// width and height as 32-bit little-endian numbers, then straight RGBA rows. Null if absent.
GdkPixbuf* BuiltInIcon() {
    const std::string_view data = EmbeddedResource(u"MAINICON.RGBA");
    const auto* bytes = reinterpret_cast<const guchar*>(data.data());
    auto number = [bytes](std::size_t At) {
        return static_cast<std::uint32_t>(bytes[At]) |
               static_cast<std::uint32_t>(bytes[At + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[At + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[At + 3]) << 24;
    };
    constexpr std::size_t Header = 8;
    constexpr std::uint32_t Largest = 1024;
    if (data.size() < Header) {
        return nullptr;
    }
    const std::uint32_t width = number(0);
    const std::uint32_t height = number(4);
    if (width == 0 || height == 0 || width > Largest || height > Largest ||
        data.size() - Header != std::size_t{width} * height * 4) {
        return nullptr;
    }
    // The resource lives as long as the process: the pixbuf borrows its pixels.
    return gdk_pixbuf_new_from_data(bytes + Header, GDK_COLORSPACE_RGB, TRUE, 8,
                                    static_cast<int>(width), static_cast<int>(height),
                                    static_cast<int>(width * 4), nullptr, nullptr);
}

// Whether a window manager runs that gives new windows the keyboard (X11 without one does not).
bool WindowManagerActivates(GdkScreen* Screen) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_SCREEN(Screen)) {
        return gdk_x11_screen_supports_net_wm_hint(
            Screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
    }
#endif
    (void)Screen;
    return true;
}

int ToLogical(int Pixels, int Scale) {
    return Scale > 1 ? (Pixels + Scale / 2) / Scale : Pixels;
}

class GtkForm final : public NativeForm {
public:
    GtkForm(const NativeFormDesign& Design, NativeFormEvents& Events)
        : events_(Events), owner_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
          window_(GTK_WINDOW(owner_.Widget)) {
        GdkScreen* screen = gdk_screen_get_default();
        GdkMonitor* monitor =
            Design.DefaultPosition
                ? MonitorNearest(gdk_display_get_default(), 0, 0)
                : MonitorNearest(gdk_display_get_default(), Design.Left, Design.Top);
        const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;

        gtk_window_set_screen(window_, screen);
        gtk_window_set_title(window_, ToUtf8(Design.Caption).c_str());
        gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_resizable(window_, FALSE);
        // Screen readers announce it as what it is; GTK calls every plain window a frame.
        atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(window_)), ATK_ROLE_DIALOG);
        // Windows gives a pop-up frame asking for the default position the top-left corner
        // of the primary screen, as does the designed position of this dialog.
        if (Design.DefaultPosition) {
            gtk_window_move(window_, 0, 0);
        } else {
            gtk_window_move(window_, ToLogical(Design.Left, scale), ToLogical(Design.Top, scale));
        }

        css_.Object = gtk_css_provider_new();
        const std::string css = FormCss(Design, scale);
        gtk_css_provider_load_from_data(css_.Object, css.c_str(), -1, nullptr);
        Style(GTK_WIDGET(window_));

        GtkWidget* fixed = gtk_fixed_new();
        gtk_widget_set_size_request(fixed, ToLogical(Design.ClientWidth, scale),
                                    ToLogical(Design.ClientHeight, scale));
        gtk_container_add(GTK_CONTAINER(window_), fixed);

        for (const NativeButtonDesign& b : Design.Buttons) {
            GtkWidget* button = gtk_button_new_with_label(ToUtf8(b.Caption).c_str());
            Style(button);
            Style(gtk_bin_get_child(GTK_BIN(button)));
            // The focused button is the one Enter presses, and is drawn as the default.
            gtk_widget_set_can_default(button, TRUE);
            gtk_widget_set_receives_default(button, TRUE);
            gtk_widget_set_size_request(button, ToLogical(b.Width, scale),
                                        ToLogical(b.Height, scale));
            gtk_fixed_put(GTK_FIXED(fixed), button, ToLogical(b.Left, scale),
                          ToLogical(b.Top, scale));
            g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), this);
            buttons_.push_back(button);
        }
        if (!buttons_.empty()) {
            gtk_widget_grab_focus(buttons_.front());
        }

        g_signal_connect(window_, "realize", G_CALLBACK(OnRealize), nullptr);
        g_signal_connect(window_, "map-event", G_CALLBACK(OnMap), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
        gtk_widget_show_all(fixed);
    }

    ~GtkForm() override {
        if (pendingClick_ != 0) {
            g_source_remove(pendingClick_);
        }
        g_signal_handlers_disconnect_by_data(window_, this);
        for (GtkWidget* button : buttons_) {
            g_signal_handlers_disconnect_by_data(button, this);
        }
    }

    THandle Handle() override { return window_; }

    void Show() override { gtk_window_present(window_); }

private:
    void Style(GtkWidget* Widget) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(Widget),
                                       GTK_STYLE_PROVIDER(css_.Object),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }

    static void OnRealize(GtkWidget* Widget, gpointer) {
        // A dialog frame: title and close button, no window-menu icon, no minimise, maximise
        // or resize. Set after GTK's own realize, which would otherwise have the last word.
        Guarded(0, [Widget] {
            GdkWindow* window = gtk_widget_get_window(Widget);
            gdk_window_set_decorations(
                window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE));
            gdk_window_set_functions(window,
                                     static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
            return 0;
        });
    }

    static gboolean OnMap(GtkWidget*, GdkEvent*, gpointer Data) {
        auto* self = static_cast<GtkForm*>(Data);
        // Showing a main window activates it. A window manager does that by itself; without
        // one, nobody would give the dialog the keyboard.
        return Guarded(FALSE, [self] {
            if (!self->activated_) {
                self->activated_ = true;
                if (!WindowManagerActivates(gtk_widget_get_screen(GTK_WIDGET(self->window_)))) {
                    gtk_window_present(self->window_);
                }
            }
            return FALSE;
        });
    }

    // A click's work runs from the main loop, not from the dispatch the click arrived in. An
    // accessibility action arrives inside the bridge's D-Bus dispatch: an export and its modal
    // box run there would leave assistive technology no answer until the box closed, and the
    // bridge's key listener would wait for good on the connection it is dispatching. A click
    // that comes while one waits to run is dropped, as one queued behind a running click is.
    static void OnClicked(GtkButton* Button, gpointer Data) {
        auto* self = static_cast<GtkForm*>(Data);
        Guarded(0, [self, Button] {
            // The system's refusal: another window holds the input (a modal box, a transfer's
            // wait), so the click is one no user could have made, as one at a disabled window
            // on Windows, and it is not queued to run after the box or the wait. What gets past
            // it meets the framework's guard (TForm::ButtonClicked).
            GtkWidget* grab = gtk_grab_get_current();
            if (self->pendingClick_ != 0 ||
                (grab && gtk_widget_get_toplevel(grab) != GTK_WIDGET(self->window_))) {
                return 0;
            }
            for (std::size_t i = 0; i < self->buttons_.size(); ++i) {
                if (self->buttons_[i] == GTK_WIDGET(Button)) {
                    self->pendingIndex_ = i;
                    self->pendingClick_ = g_idle_add(RunClick, self);
                    break;
                }
            }
            return 0;
        });
    }

    static gboolean RunClick(gpointer Data) {
        auto* self = static_cast<GtkForm*>(Data);
        // Cleared first: the click's box runs a loop of its own, which may take further clicks.
        self->pendingClick_ = 0;
        self->events_.ButtonClicked(self->pendingIndex_);
        return G_SOURCE_REMOVE;
    }

    static gboolean OnKeyPress(GtkWidget*, GdkEventKey* Event, gpointer Data) {
        auto* self = static_cast<GtkForm*>(Data);
        return Guarded(FALSE, [self, Event] { return self->DialogKey(*Event); });
    }

    static gboolean OnDelete(GtkWidget* Widget, GdkEvent*, gpointer Data) {
        auto* self = static_cast<GtkForm*>(Data);
        // The form destroys its window itself; until then it is only hidden.
        return Guarded(TRUE, [self, Widget] {
            gtk_widget_hide(Widget);
            self->events_.Closed();
            return TRUE;
        });
    }

    // Windows' dialog keys: Tab and the arrows go round the buttons in tab order; Escape, with
    // no cancel button, does nothing. GTK's own arrow navigation follows the geometry and stops
    // at the ends.
    gboolean DialogKey(const GdkEventKey& Event) {
        constexpr guint chords = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
        if ((Event.state & chords) != 0) {
            return FALSE;
        }
        const bool shift = (Event.state & GDK_SHIFT_MASK) != 0;
        switch (Event.keyval) {
        case GDK_KEY_Tab:
        case GDK_KEY_KP_Tab:
            return MoveFocus(shift ? -1 : 1);
        case GDK_KEY_ISO_Left_Tab:
            return MoveFocus(-1);
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down:
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            return MoveFocus(1);
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up:
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            return MoveFocus(-1);
        case GDK_KEY_Escape:
            return TRUE;
        default:
            return FALSE;
        }
    }

    gboolean MoveFocus(int Step) {
        const auto count = static_cast<long>(buttons_.size());
        if (count == 0) {
            return FALSE;
        }
        GtkWidget* focus = gtk_window_get_focus(window_);
        long next = Step > 0 ? 0 : count - 1;
        for (long i = 0; i < count; ++i) {
            if (buttons_[static_cast<std::size_t>(i)] == focus) {
                next = ((i + Step) % count + count) % count;
                break;
            }
        }
        gtk_widget_grab_focus(buttons_[static_cast<std::size_t>(next)]);
        gtk_window_set_focus_visible(window_, TRUE);
        return TRUE;
    }

    NativeFormEvents& events_;
    WidgetRef owner_;
    GtkWindow* window_;
    GObjectRef<GtkCssProvider> css_;
    std::vector<GtkWidget*> buttons_;
    bool activated_ = false;
    guint pendingClick_ = 0; // the idle source of a click yet to run
    std::size_t pendingIndex_ = 0;
};

class GtkWindows final : public SystemWindows {
public:
    THandle CreateApplicationWindow(const String& Title) override {
        g_set_application_name(ToUtf8(Title).c_str());
        // The icon every window of the program shows where the desktop shows one: in the
        // taskbar and the window switcher (the dialog's title bar asks for none).
        if (GdkPixbuf* icon = BuiltInIcon()) {
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
        return nullptr; // every window of the program is its own in the taskbar
    }

    // The monitor's scale times the font resolution: the physical pixels per inch of text.
    int DensityAt(int X, int Y) override {
        GdkDisplay* display = gdk_display_get_default();
        GdkScreen* screen = gdk_screen_get_default();
        if (!display || !screen) {
            return 96;
        }
        // The resolution is GTK's once its settings exist (Xft.dpi, GDK_DPI_SCALE).
        gtk_settings_get_for_screen(screen);
        double resolution = gdk_screen_get_resolution(screen);
        if (resolution <= 0) {
            resolution = 96;
        }
        GdkMonitor* monitor = MonitorNearest(display, X, Y);
        const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return static_cast<int>(std::lround(scale * resolution));
    }

    std::unique_ptr<NativeForm> CreateForm(const NativeFormDesign& Design,
                                           NativeFormEvents& Events) override {
        if (!gdk_display_get_default()) {
            return nullptr;
        }
        try {
            return std::make_unique<GtkForm>(Design, Events);
        } catch (...) {
            return nullptr; // the framework says it could not create the window
        }
    }

    void RunLoop() override {
        if (!quitRequested_) {
            gtk_main();
        }
        quitRequested_ = false;
    }

    void QuitLoop() override {
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        } else {
            quitRequested_ = true;
        }
    }

private:
    bool quitRequested_ = false;
};

} // namespace

std::unique_ptr<SystemWindows> NewGtkWindows() {
    return std::make_unique<GtkWindows>();
}

} // namespace vcl::platform
