// A file beside the file a block goes to, holding the block until it is whole and then taking the
// file's place (Place.h): an unnamed one (O_TMPFILE) where the file system has them, else a named
// one, hidden, that goes on every failure. A transfer fills one as the block arrives, so the block
// costs disk, not memory; the files make one for a block held in memory. No earlier file is
// touched before the block is whole.
#pragma once

#include "Descriptor.h"
#include "Placement.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vcl::platform::posix {

class Spool {
public:
    // An unnamed file in Folder (O_TMPFILE). Null with Error where none can be made: a folder we
    // may not write, one that was removed, a file system without unnamed files (EOPNOTSUPP).
    static std::unique_ptr<Spool> Create(const std::string& Folder, int& Error);
    // A file beside Name in Folder: unnamed where the file system has them; else a new hidden
    // name there (".Name~" and six random letters), removed when the spool goes unplaced. Null
    // with Error where no file can be made in Folder at all.
    static std::unique_ptr<Spool> Beside(const std::string& Folder, const std::string& Name,
                                         int& Error);
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    // Unplaced, its space comes back: an unnamed one by itself, a named one by its removal.
    ~Spool();

    // Adds Count bytes at the end. False with Error set (ENOSPC, EDQUOT, EFBIG, EIO); ENOSPC
    // too where a large spool would leave its file system too little room (Spool.cpp).
    bool Append(const void* Bytes, std::size_t Count, int& Error);
    // Moves what Pipe holds now into the spool's end without copying it through user space
    // (splice), with a plain read and write where the file system takes no splice. Returns the
    // bytes moved, 0 at the pipe's end, -1 with Error set (EAGAIN: nothing there now).
    std::int64_t TakeFrom(int Pipe, int& Error);
    // Shortens the content to Size bytes, if it is longer.
    bool Truncate(std::uint64_t Size, int& Error);
    std::uint64_t Size() const { return size_; }

    // The whole content, read-only, for GlobalLock: stays valid while the spool lives (an empty
    // spool has an address too). Null with Error set where it cannot be mapped.
    const unsigned char* Map(int& Error);
    // What Map gave, null before.
    const unsigned char* Data() const { return data_; }

    // Whether Folder is the folder the spool was made in.
    bool In(const struct stat& Folder) const;
    // The folder's descriptor (O_PATH), for names in it.
    int FolderFd() const { return folder_.Get(); }
    // The spool's own descriptor, to copy and clone from.
    int Fd() const { return fd_.Get(); }
    // Whether it has a name of its own (a file system without unnamed files).
    bool Named() const { return !name_.empty(); }
    // Whether the folder has been removed since.
    bool FolderGone() const;

    // Puts the content in place as Name in the spool's folder (Place.h), Existing being the
    // earlier file as the caller opened (and locked) it, or -1 where there was none. False with
    // Error set; the earlier file then keeps its bytes and its times. Placed or not, the spool
    // keeps the block's bytes.
    bool Place(const std::string& Name, int Existing, int& Error, Way* How = nullptr);

    // The two ways the spool takes a name, for Place.cpp. TakeName: where there is none (EEXIST
    // where there is). TakePlaceOf: over the file there, in one step. Either first asks what a
    // close would report, so a write the file system failed only now counts as failed.
    bool TakeName(const std::string& Name, int& Error);
    bool TakePlaceOf(const std::string& Name, int& Error);

private:
    Spool(Descriptor Fd, Descriptor Folder, const struct stat& FolderStat, std::string Name);
    bool Link(const std::string& Name, int& Error);
    // False with ENOSPC where the spool has grown into the room kept free.
    bool Room(int& Error);
    void Unmap();

    Descriptor fd_;
    Descriptor folder_;
    dev_t folderDev_;
    ino_t folderIno_;
    std::string name_; // a named spool's, until it is placed
    std::uint64_t size_ = 0;
    std::uint64_t nextRoomCheck_ = 0;
    const unsigned char* data_ = nullptr;
    std::size_t mapped_ = 0; // bytes mapped at data_, 0 for the empty spool's stand-in
};

} // namespace vcl::platform::posix
