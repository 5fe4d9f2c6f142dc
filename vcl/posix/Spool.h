// A block from another program, written as it arrives into an unnamed file in the folder its
// file goes to, and put in place as that file once it is whole: the block costs disk, not memory,
// and no earlier file is touched before it is whole.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vcl::platform::posix {

// How a spool was put in place of its file.
enum class Placement {
    Linked,    // there was no file: the spool took the name
    Replaced,  // a file of ours with nothing the user could miss: the spool took its place
    Cloned,    // the earlier file's content replaced by sharing the spool's extents
    Rewritten, // the earlier file's content copied over, after its space was reserved
};

class Spool {
public:
    // An unnamed file in Folder (O_TMPFILE). Null with Error where none can be made: a folder we
    // may not write, one that was removed, a file system without unnamed files (EOPNOTSUPP).
    static std::unique_ptr<Spool> Create(const std::string& Folder, int& Error);
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    // Unnamed still, its space comes back.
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
    int FolderFd() const { return folder_; }
    // Whether the folder has been removed since.
    bool FolderGone() const;

    // Puts the content in place as Name in the spool's folder. Existing is the earlier file as
    // the caller opened (and locked) it, or -1 where there was none. No file: linked into place
    // (one made meanwhile is dealt with as an earlier one). An earlier regular file of ours with
    // one link, no symlink in its place and no extended attributes: replaced, its mode and group
    // kept. Any other: rewritten in place, so its inode, owner, mode and links stay: shared by
    // clone where the file system can, else its room reserved first and the bytes copied, so a
    // full disk leaves it whole. False with Error set; the earlier file then keeps its bytes
    // (and, where we may set them, its times). Placed or not, the spool keeps the block's bytes.
    bool Place(const std::string& Name, int Existing, int& Error, Placement* How = nullptr);

private:
    Spool(int Fd, int Folder, const struct stat& FolderStat);
    bool Link(const std::string& Name, int& Error);
    bool Replace(const std::string& Name, const struct stat& Earlier, int& Error);
    bool Rewrite(int Existing, const struct stat& Earlier, Placement& How, int& Error);
    bool CopyInto(int To, int& Error);
    // False with ENOSPC where the spool has grown into the room kept free.
    bool Room(int& Error);
    void Unmap();

    int fd_;
    int folder_;
    dev_t folderDev_;
    ino_t folderIno_;
    std::uint64_t size_ = 0;
    std::uint64_t nextRoomCheck_ = 0;
    const unsigned char* data_ = nullptr;
    std::size_t mapped_ = 0; // bytes mapped at data_, 0 for the empty spool's stand-in
};

// No sharing: whether another holder has a lock of any kind on the file. Linux keeps flock
// apart from the record locks (POSIX and open-file-description ones), so both are asked, and
// both are taken for as long as Fd stays open. Where the file system has no locks, they are
// simply not there.
bool HeldElsewhere(int Fd);

// The spooled block the clipboard holds for a file about to be made in its folder (null: none).
// The file side claims it (and clears it) when a file is created there, and puts it in place
// once the stream has written the spool's own bytes, in order, from its mapping.
void SetPendingSpool(std::shared_ptr<Spool> Pending);
std::shared_ptr<Spool> PendingSpool();

} // namespace vcl::platform::posix
