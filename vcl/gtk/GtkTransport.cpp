// GTK's own clipboard as a transport: the last one tried, where neither requestor of ours can
// connect (a compositor without a data device and no X server, another GDK backend). It holds the
// block twice on the way, gives up only after its own 30 s, and gives the same null for a
// refusal, an owner gone and a broken transfer (told apart here by the time it took and the
// targets offered after it); where ours connect, they do the work.
#include "Parts.h"

#include "../posix/Waits.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vcl::platform {
namespace {

// GTK answers with the same null an owner that refused at once and one that stayed silent until
// GTK's own limit (or died mid-transfer, which GTK does not notice). The time it took tells them
// apart: an answer that came later than the idle limit, at which our own requestors give up, is
// a silent owner's. Asking for the targets again would not (a silent owner that still answers
// for its targets offers the target as a refusing one does) and would wait GTK's limit once more
// for an owner silent on everything.
bool Silent(std::int64_t SinceMs) {
    return posix::NowMs() - SinceMs >= posix::IdleLimitMs;
}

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
        const std::int64_t asked = posix::NowMs();
        if (!gtk_clipboard_wait_for_targets(Clipboard(), &offered, &count)) {
            if (Silent(asked)) {
                throw TransferBroken(Breakdown::OwnerSilent);
            }
            return names; // no owner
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
        const std::int64_t asked = posix::NowMs();
        GtkSelectionData* data =
            gtk_clipboard_wait_for_contents(Clipboard(), gdk_atom_intern(Target.c_str(), FALSE));
        struct Free {
            GtkSelectionData* data;
            ~Free() {
                if (data) {
                    gtk_selection_data_free(data);
                }
            }
        } free{data};
        const gint length = data ? gtk_selection_data_get_length(data) : -1;
        if (length < 0) {
            if (Silent(asked)) {
                throw TransferBroken(Breakdown::OwnerSilent);
            }
            // A null at once is a refusal, or no owner left to ask: the targets, asked again,
            // tell the two apart (an owner that refused answers them at once too).
            const std::vector<std::string> offered = Targets();
            return std::find(offered.begin(), offered.end(), Target) != offered.end()
                       ? posix::Fetched::Refused
                       : posix::Fetched::Absent;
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
