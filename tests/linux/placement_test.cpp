// The rule that puts a whole block in its file's place, as a table of what is known and the way
// it gives; and the mode a replaced file keeps.
#include "posix/Placement.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using vcl::platform::posix::Ability;
using vcl::platform::posix::DecidePlacement;
using vcl::platform::posix::ModeAfterWrite;
using vcl::platform::posix::PlacementFacts;
using vcl::platform::posix::Way;

// The user's own regular file with one link, nothing a new file would lack, a file beside it.
PlacementFacts Plain() {
    PlacementFacts facts;
    facts.exists = true;
    facts.regular = true;
    facts.links = 1;
    facts.ours = true;
    facts.groupOurs = true;
    facts.beside = true;
    return facts;
}

TEST(PlacementRule, EachCaseGetsItsWay) {
    struct Row {
        const char* what;
        void (*change)(PlacementFacts&);
        Way way;
    };
    const Row rows[] = {
        {"no file, one beside: linked",
         [](PlacementFacts& F) {
             F = PlacementFacts();
             F.beside = true;
         },
         Way::Link},
        {"no file, none beside (a folder we may not write): refused",
         [](PlacementFacts& F) { F = PlacementFacts(); }, Way::Refuse},
        {"a folder or a FIFO in its place meanwhile: refused",
         [](PlacementFacts& F) { F.regular = false; }, Way::Refuse},
        {"the user's own plain file: replaced", [](PlacementFacts&) {}, Way::Replace},
        {"a second hard link: cloned first", [](PlacementFacts& F) { F.links = 2; }, Way::Clone},
        {"a symlink in its place: its target rewritten",
         [](PlacementFacts& F) { F.symlink = true; }, Way::Clone},
        {"another owner's file", [](PlacementFacts& F) { F.ours = false; }, Way::Clone},
        {"a group the user may not give", [](PlacementFacts& F) { F.groupOurs = false; },
         Way::Clone},
        {"extended attributes or an ACL", [](PlacementFacts& F) { F.attributes = true; },
         Way::Clone},
        {"no file can be made beside it: rewritten, room claimed first",
         [](PlacementFacts& F) { F.beside = false; }, Way::Reserve},
        {"no clone: room claimed first",
         [](PlacementFacts& F) {
             F.links = 2;
             F.clone = Ability::No;
         },
         Way::Reserve},
        {"neither clone nor reserve (ext2, FUSE): the part past the end first",
         [](PlacementFacts& F) {
             F.links = 2;
             F.clone = Ability::No;
             F.reserve = Ability::No;
         },
         Way::GrowFirst},
        {"nothing beside, no reserve: the part past the end first",
         [](PlacementFacts& F) {
             F.beside = false;
             F.reserve = Ability::No;
         },
         Way::GrowFirst},
        {"the abilities do not matter where it is replaced",
         [](PlacementFacts& F) {
             F.clone = Ability::No;
             F.reserve = Ability::No;
         },
         Way::Replace},
    };
    for (const Row& row : rows) {
        PlacementFacts facts = Plain();
        row.change(facts);
        EXPECT_EQ(DecidePlacement(facts), row.way) << row.what;
    }
}

// What a write by the file's owner leaves, as the kernel has it.
TEST(PlacementRule, AReplacedFileKeepsTheModeAWriteWouldLeave) {
    struct Row {
        mode_t mode;
        bool inGroup;
        bool privileged;
        mode_t after;
    };
    const Row rows[] = {
        {0644, true, false, 0644},   {0604, true, false, 0604},
        {04755, true, false, 0755},  {02755, true, false, 0755},
        {06755, true, false, 0755},  {02745, true, false, 02745}, // no group execute: kept
        {02745, false, false, 0745}, {01777, true, false, 01777}, // sticky: kept
        {04755, true, true, 04755},  {06755, false, true, 06755}, // CAP_FSETID keeps them
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ModeAfterWrite(row.mode, row.inGroup, row.privileged), row.after)
            << std::oct << row.mode << (row.inGroup ? " in group" : " not in group")
            << (row.privileged ? " privileged" : "");
    }
}

} // namespace
