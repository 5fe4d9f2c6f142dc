// The actions that carry out the placement rule (Placement.h): what is known is found, the way
// decided, and the block put in its file's place.
#pragma once

#include "Placement.h"

#include <cstdint>
#include <string>

namespace vcl::platform::posix {

class Spool;

// A whole block on its way to its file.
struct WholeBlock {
    Spool* beside = nullptr; // the spool in the file's folder that holds it, if there is one
    // Where there is none: its bytes in memory, and why no file could be made beside it.
    const unsigned char* bytes = nullptr;
    std::uint64_t size = 0;
    int besideError = 0;
};

// Puts Block in place as Name in the folder Folder (a descriptor), Opened being the earlier file
// as the caller opened and locked it (-1: there was none). The name is looked at again first:
// gone, the block takes it; naming another file now, that file is dealt with as an earlier one
// (refused, EBUSY, where another program holds it). False with Error set; an earlier file then
// keeps its bytes and its times (where we may set them), and nothing else is left in the folder.
bool PlaceBlock(int Folder, const std::string& Name, int Opened, const WholeBlock& Block,
                int& Error, Way* How = nullptr);

} // namespace vcl::platform::posix
