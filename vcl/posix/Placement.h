// The rule that puts a whole block in its file's place, as one function of what is known about
// the file's name, its folder and its file system, and the mode a replaced file keeps. Nothing
// here touches a file: Place.cpp finds the facts and carries the way out.
#pragma once

#include <sys/types.h>

namespace vcl::platform::posix {

// What the file system has shown it can do, once asked.
enum class Ability {
    Untried, // not asked yet: the way that needs it is tried first
    Yes,
    No
};

// What is known at the moment of placement.
struct PlacementFacts {
    bool exists = false;     // the name names a file (through a symlink, if it is one)
    bool regular = false;    // what it names is a regular file
    bool symlink = false;    // the name itself is a symlink
    nlink_t links = 1;       // that file's hard links
    bool ours = false;       // it is the user's own (owner = our effective user)
    bool groupOurs = false;  // its group is one the user may give a file (or we are privileged)
    bool attributes = false; // it has extended attributes or an ACL a new file would not carry
    bool beside = false;     // we hold a file beside it, in its folder, with the block's bytes
    Ability clone = Ability::Untried;   // sharing extents (FICLONE)
    Ability reserve = Ability::Untried; // claiming room first (fallocate)
};

// How the block takes the name.
enum class Way {
    Link,      // no file: the file beside takes the name
    Replace,   // a file of ours that a new one cannot be told from: the file beside takes its place
    Clone,     // rewritten in place by sharing the file beside's extents
    Reserve,   // rewritten in place, its room claimed first (fallocate), the bytes copied
    GrowFirst, // rewritten in place where room cannot be claimed: the part past its end first,
               // cut back if that fails, the part over its bytes last
    Refuse     // nothing can put it there: no file beside and no file to rewrite, or the name
               // now names something that is no regular file
};

// The one rule. A new file takes the name where the user could not tell it from the earlier
// one (one link, the user's own with a group the user may give, no symlink in its place, no
// attributes), as GLib's replace does; any other earlier file keeps its inode, owner, mode,
// links and attributes and is rewritten in place, the cheapest safe way the file system has
// shown first.
Way DecidePlacement(const PlacementFacts& Facts);

// The mode a write of the file by the user would leave it with, as the kernel has it: the
// set-user-ID bit goes, and the set-group-ID bit where it marks a program (group execute) or
// the group is not the user's; nothing goes for a writer with CAP_FSETID (Privileged). A file
// that replaces the earlier one takes this mode, so new content never inherits privileges.
mode_t ModeAfterWrite(mode_t Mode, bool InGroup, bool Privileged);

} // namespace vcl::platform::posix
