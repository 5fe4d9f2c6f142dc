// The bench's Wayland readers' common start: through data control (no focus, no window), the
// seat's clipboard offer as the compositor first announces it. The tests' owner (wlowner) finds
// its seat and data control by the same registry listener.
#pragma once

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cstdint>
#include <cstring>

namespace wlselection {

struct State {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_offer_v1* selection = nullptr;
    bool seen = false;
};

inline void OnGlobal(void* Data, wl_registry* Registry, std::uint32_t Name, const char* Interface,
                     std::uint32_t) {
    auto* s = static_cast<State*>(Data);
    if (std::strcmp(Interface, wl_seat_interface.name) == 0 && !s->seat) {
        s->seat = static_cast<wl_seat*>(wl_registry_bind(Registry, Name, &wl_seat_interface, 1));
    } else if (std::strcmp(Interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        s->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(Registry, Name, &zwlr_data_control_manager_v1_interface, 1));
    }
}
inline void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
inline const wl_registry_listener RegistryListener = {OnGlobal, OnGlobalRemove};

inline void OnDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
inline void OnSelection(void* Data, zwlr_data_control_device_v1*,
                        zwlr_data_control_offer_v1* Offer) {
    auto* s = static_cast<State*>(Data);
    s->selection = Offer;
    s->seen = true;
}
inline void OnFinished(void*, zwlr_data_control_device_v1*) {}
inline void OnPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
inline const zwlr_data_control_device_v1_listener DeviceListener = {OnDataOffer, OnSelection,
                                                                    OnFinished, OnPrimary};

// Connects and waits for the selection's offer. 0 with Display and Offer set; 1 when the
// clipboard is empty; 2 when there is no compositor, seat or data control.
inline int Selection(wl_display*& Display, zwlr_data_control_offer_v1*& Offer) {
    Display = wl_display_connect(nullptr);
    if (!Display) {
        return 2;
    }
    static State s;
    wl_registry_add_listener(wl_display_get_registry(Display), &RegistryListener, &s);
    wl_display_roundtrip(Display);
    if (!s.seat || !s.manager) {
        return 2;
    }
    auto* device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
    zwlr_data_control_device_v1_add_listener(device, &DeviceListener, &s);
    while (!s.seen && wl_display_dispatch(Display) >= 0) {
    }
    Offer = s.selection;
    return Offer ? 0 : 1;
}

} // namespace wlselection
