// GTK's own clipboard as a transport: the last one tried, where neither requestor of ours can
// connect (a compositor without a data device and no X server, another GDK backend). It holds the
// block twice on the way, gives up only after its own 30 s, and tells a refusal from a broken
// transfer no better than a null; where ours connect, they do the work.
#include "Parts.h"

#include <gtk/gtk.h>

#include <cerrno>

namespace vcl::platform {
namespace {

class GtkClipboardTransport final : public posix::Transport {
public:
    bool Connect(int& Error) override {
        if (!gdk_display_get_default()) {
            Error = ENXIO;
            return false;
        }
        return true;
    }

    std::vector<std::string> Targets() override {
        GdkAtom* offered = nullptr;
        gint count = 0;
        std::vector<std::string> names;
        if (!gtk_clipboard_wait_for_targets(Clipboard(), &offered, &count)) {
            return names;
        }
        for (gint i = 0; i < count; ++i) {
            if (gchar* name = gdk_atom_name(offered[i])) {
                names.emplace_back(name);
                g_free(name);
            }
        }
        g_free(offered);
        return names;
    }

    posix::Fetched Fetch(const std::string& Target, posix::Sink& Into) override {
        GtkSelectionData* data =
            gtk_clipboard_wait_for_contents(Clipboard(), gdk_atom_intern(Target.c_str(), FALSE));
        if (!data) {
            return posix::Fetched::Refused;
        }
        struct Free {
            GtkSelectionData* data;
            ~Free() { gtk_selection_data_free(data); }
        } free{data};
        const gint length = gtk_selection_data_get_length(data);
        if (length < 0) {
            return posix::Fetched::Refused;
        }
        Into.Append(gtk_selection_data_get_data(data), static_cast<std::size_t>(length));
        return posix::Fetched::Data;
    }

private:
    static GtkClipboard* Clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
};

} // namespace

std::unique_ptr<posix::Transport> NewGtkClipboardTransport() {
    return std::make_unique<GtkClipboardTransport>();
}

} // namespace vcl::platform
