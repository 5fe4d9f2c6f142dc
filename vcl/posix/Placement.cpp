#include "Placement.h"

#include <sys/stat.h>

namespace vcl::platform::posix {

Way DecidePlacement(const PlacementFacts& Facts) {
    if (!Facts.exists) {
        return Facts.beside ? Way::Link : Way::Refuse;
    }
    if (!Facts.regular) {
        return Way::Refuse;
    }
    const bool indistinguishable =
        !Facts.symlink && Facts.links == 1 && Facts.ours && Facts.groupOurs && !Facts.attributes;
    if (Facts.beside && indistinguishable) {
        return Way::Replace;
    }
    if (Facts.beside && Facts.clone != Ability::No) {
        return Way::Clone;
    }
    // On a copy-on-write file system without clone, even the part over the earlier bytes needs
    // new room, and nothing can claim it: there the rewrite is made all the same, the part past
    // the end first, since refusing would leave the user no way to save over such a file.
    return Facts.reserve != Ability::No ? Way::Reserve : Way::GrowFirst;
}

mode_t ModeAfterWrite(mode_t Mode, bool InGroup, bool Privileged) {
    if (Privileged) {
        return Mode;
    }
    Mode &= ~static_cast<mode_t>(S_ISUID);
    if ((Mode & S_ISGID) && ((Mode & S_IXGRP) || !InGroup)) {
        Mode &= ~static_cast<mode_t>(S_ISGID);
    }
    return Mode;
}

} // namespace vcl::platform::posix
