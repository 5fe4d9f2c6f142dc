// Files over Win32. An export never costs the earlier file: the block goes into a file beside
// it that takes its place only once whole, or, where a new file would not be the same to the
// user, into the earlier file itself with its space claimed first.
#include "Parts.h"

#include "include/WinApi.h"

#include <aclapi.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vcl::platform {
namespace {

// The most one WriteFile is asked for; the stream's loop writes the rest. Under Wine it is one
// write() on the same kernel path as the Linux backend's, and takes pieces of the same size.
constexpr DWORD MaxWrite = 256 * 1024;

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE H) : h(H) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Reset(); }
    bool Valid() const { return h != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE H = INVALID_HANDLE_VALUE) {
        if (Valid()) {
            CloseHandle(h);
        }
        h = H;
    }
};

// Marks an open file to go when its last handle closes, or takes the mark back. The system
// removes a marked file also when the process is killed, and (unlike FILE_FLAG_DELETE_ON_CLOSE)
// the mark can be taken back.
bool MarkForDeletion(HANDLE File, bool Delete) {
    FILE_DISPOSITION_INFO info = {};
    info.DeleteFile = Delete ? TRUE : FALSE;
    return SetFileInformationByHandle(File, FileDispositionInfo, &info, sizeof info) != FALSE;
}

// Whether the open File still has a name: a file removed while open (its folder taken away with
// it) can be written whole and is still nowhere.
bool HasName(HANDLE File) {
    BY_HANDLE_FILE_INFORMATION info = {};
    return GetFileInformationByHandle(File, &info) && info.nNumberOfLinks > 0;
}

// Under Wine a file whose folder moved has no volume serial (the system looks it up by name):
// its index, and the serial where both have one.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& A, const BY_HANDLE_FILE_INFORMATION& B) {
    const bool serials = A.dwVolumeSerialNumber == B.dwVolumeSerialNumber ||
                         A.dwVolumeSerialNumber == 0 || B.dwVolumeSerialNumber == 0;
    return serials && A.nFileIndexHigh == B.nFileIndexHigh && A.nFileIndexLow == B.nFileIndexLow;
}

// Path opened for Access, where it names the file Ours describes; else none.
HANDLE OpenIfSame(const std::wstring& Path, DWORD Access, const BY_HANDLE_FILE_INFORMATION& Ours) {
    Handle there(CreateFileW(Path.c_str(), Access,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!there.Valid() || !GetFileInformationByHandle(there.h, &info) || !SameFile(info, Ours)) {
        return INVALID_HANDLE_VALUE;
    }
    return std::exchange(there.h, INVALID_HANDLE_VALUE);
}

bool WriteAll(HANDLE File, const void* Buffer, DWORD Count) {
    const auto* next = static_cast<const unsigned char*>(Buffer);
    while (Count > 0) {
        DWORD written = 0;
        if (!WriteFile(File, next, Count, &written, nullptr) || written == 0) {
            return false;
        }
        next += written;
        Count -= written;
    }
    return true;
}

bool SeekTo(HANDLE File, std::uint64_t Offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(Offset);
    return SetFilePointerEx(File, at, nullptr, FILE_BEGIN) != FALSE;
}

bool CutTo(HANDLE File, std::uint64_t Size) {
    return SeekTo(File, Size) && SetEndOfFile(File) != FALSE;
}

// The earlier file rewritten in place. Its space is claimed before its first byte changes: the
// system's allocation where it has one (NTFS), else (Wine, which lacks it) zeros written past
// its end; a full disk then costs nothing. Abandoned, it is cut back to its size and times.
class InPlace {
public:
    InPlace(HANDLE File, std::uint64_t EarlierSize, const FILETIME (&Times)[3])
        : file_(File), earlier_(EarlierSize) {
        std::memcpy(times_, Times, sizeof times_);
    }

    // Room for Size bytes, written from the start.
    bool Begin(std::uint64_t Size) {
        size_ = Size;
        touched_ = true;
        if (Size > earlier_) {
            FILE_ALLOCATION_INFO room = {};
            room.AllocationSize.QuadPart = static_cast<LONGLONG>(Size);
            if (!SetFileInformationByHandle(file_, FileAllocationInfo, &room, sizeof room) &&
                !FillPast(Size)) {
                Abandon();
                return false;
            }
        }
        return SeekTo(file_, 0);
    }

    // Once the new bytes are all written.
    bool Finish() {
        if (!CutTo(file_, size_)) {
            return false;
        }
        touched_ = false;
        return true;
    }

    void Abandon() {
        if (touched_) {
            CutTo(file_, earlier_);
            // What the system allocated for it goes too.
            FILE_ALLOCATION_INFO room = {};
            room.AllocationSize.QuadPart = static_cast<LONGLONG>(earlier_);
            SetFileInformationByHandle(file_, FileAllocationInfo, &room, sizeof room);
            SetFileTime(file_, &times_[0], &times_[1], &times_[2]);
            touched_ = false;
        }
    }

private:
    bool FillPast(std::uint64_t Size) {
        static const std::vector<unsigned char> zeros(MaxWrite);
        if (!SeekTo(file_, earlier_)) {
            return false;
        }
        for (std::uint64_t left = Size - earlier_; left > 0;) {
            const DWORD n = left > MaxWrite ? MaxWrite : static_cast<DWORD>(left);
            if (!WriteAll(file_, zeros.data(), n)) {
                return false;
            }
            left -= n;
        }
        return true;
    }

    HANDLE file_;
    std::uint64_t earlier_;
    std::uint64_t size_ = 0;
    FILETIME times_[3];
    bool touched_ = false;
};

// Owner and DACL, the parts of a file's security a replacement would change. Under Wine they
// also stand for the file's Unix owner and mode, which a new file takes from the umask.
struct Security {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    explicit Security(HANDLE File) {
        if (GetSecurityInfo(File, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
            sd = nullptr;
        }
    }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;
    ~Security() { LocalFree(sd); }
};

bool SameSecurity(HANDLE A, HANDLE B) {
    const Security a(A);
    const Security b(B);
    if (!a.sd || !b.sd || !a.owner || !b.owner || !EqualSid(a.owner, b.owner)) {
        return false;
    }
    if (!a.dacl || !b.dacl) {
        return a.dacl == b.dacl;
    }
    return a.dacl->AclSize == b.dacl->AclSize && std::memcmp(a.dacl, b.dacl, a.dacl->AclSize) == 0;
}

// Whether Path has a named data stream, which a replacement would not carry over.
bool HasNamedStreams(const std::wstring& Path) {
    WIN32_FIND_STREAM_DATA stream;
    const HANDLE find = FindFirstStreamW(Path.c_str(), FindStreamInfoStandard, &stream, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool named = false;
    do {
        named = std::wcscmp(stream.cStreamName, L"::$DATA") != 0;
    } while (!named && FindNextStreamW(find, &stream));
    FindClose(find);
    return named;
}

// The path the system resolves an open file or folder to, links followed; empty when it can't.
std::wstring FinalPath(HANDLE File) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            GetFinalPathNameByHandleW(File, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
        if (n == 0) {
            return std::wstring();
        }
        if (n < buffer.size()) {
            return std::wstring(buffer.data(), n);
        }
        buffer.resize(n + 1);
    }
}

// Whether the open File is the file Path names in its folder, and not one a link there leads to
// (Wine shows a Unix symbolic link as the file it points to, with no mark of its own): a
// replacement would put a file in the link's place.
bool NamedDirectly(const std::wstring& Path, HANDLE File) {
    const std::size_t slash = Path.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
        return false;
    }
    const Handle folder(CreateFileW(Path.substr(0, slash + 1).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.Valid()) {
        return false;
    }
    std::wstring expected = FinalPath(folder.h);
    const std::wstring actual = FinalPath(File);
    if (expected.empty() || actual.empty()) {
        return false;
    }
    if (expected.back() != L'\\') {
        expected += L'\\';
    }
    expected += Path.substr(slash + 1);
    return CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), actual.c_str(),
                                static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
}

// One export's file, from Create to Close.
struct Export {
    enum class Road {
        Fresh,   // a new name: made at once, marked for deletion until whole
        Replace, // a file beside the earlier one, renamed over it when whole
        Rewrite  // the earlier file itself, written in place
    };
    Road road = Road::Fresh;
    Handle file;               // what the stream writes into
    Handle earlier;            // the earlier file, held as the create would hold it
    std::wstring path;         // the full path of the file
    std::wstring beside;       // Replace: the name of the file beside it
    bool marked = false;       // Fresh, Replace: the file goes with its handle
    std::uint64_t owed = 0;    // bytes announced
    std::uint64_t written = 0; // bytes written
    bool whole = false;        // in its place: nothing more to do
    bool failed = false;
    FILE_BASIC_INFO earlierBasic = {};
    std::unique_ptr<InPlace> inPlace;
};

class Win32Files final : public SystemFiles {
public:
    FileRef Create(const String& FileName, int& Error) override {
        auto to = std::make_unique<Export>();
        to->path = Full(FileName);
        // A name that appears between the two opens is opened again.
        DWORD error = ERROR_FILE_EXISTS;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Opened as the create opens it, for the same refusals (read-only, held elsewhere, a
            // folder), but neither truncated nor made.
            to->earlier.Reset(CreateFileW(to->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (to->earlier.Valid()) {
                if (!OpenOverEarlier(*to, Error)) {
                    return NoFile;
                }
                return Keep(std::move(to));
            }
            const DWORD openError = GetLastError();
            if (openError != ERROR_FILE_NOT_FOUND) {
                Error = static_cast<int>(openError);
                return NoFile;
            }
            // Deletion shared, so that it can be marked again where its folder went.
            to->file.Reset(CreateFileW(to->path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                       FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            if (to->file.Valid()) {
                // Not there until whole; where no mark can be set, it goes by name at the end.
                to->marked = MarkForDeletion(to->file.h, true);
                to->road = Export::Road::Fresh;
                return Keep(std::move(to));
            }
            error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                break;
            }
        }
        Error = static_cast<int>(error);
        return NoFile;
    }

    bool Reserve(FileRef File, std::uint64_t Count) override {
        Export* to = Find(File);
        if (!to || to->failed) {
            return false;
        }
        if (to->whole) {
            // Written past the placement: the file in place takes it as it comes.
            return true;
        }
        if (to->road == Export::Road::Rewrite && to->owed == 0 && to->written == 0 &&
            !to->inPlace->Begin(Count)) {
            to->failed = true;
            return false;
        }
        to->owed += Count;
        return to->written < to->owed || Place(*to);
    }

    std::int64_t Write(FileRef File, const void* Buffer, std::size_t Count) override {
        Export* to = Find(File);
        if (!to || to->failed) {
            return -1;
        }
        const DWORD chunk = Count > MaxWrite ? MaxWrite : static_cast<DWORD>(Count);
        DWORD written = 0;
        if (!WriteFile(to->file.h, Buffer, chunk, &written, nullptr)) {
            to->failed = true;
            return -1;
        }
        to->written += written;
        if (!to->whole && to->owed > 0 && to->written == to->owed && !Place(*to)) {
            return -1;
        }
        return written;
    }

    void Close(FileRef File) override {
        const auto found = exports_.find(File);
        if (found == exports_.end()) {
            return;
        }
        Export& to = *found->second;
        // Not whole: the earlier file stays as it was, and a file of ours goes with its handle,
        // or, unmarked, by its name once closed.
        if (!to.whole && to.inPlace) {
            to.inPlace->Abandon();
        }
        const std::wstring ours = to.road == Export::Road::Replace ? to.beside : to.path;
        if (!to.whole && to.marked) {
            MarkWhereMoved(to.file, ours);
        }
        const bool unmarked = !to.whole && !to.marked && to.road != Export::Road::Rewrite;
        exports_.erase(found);
        if (unmarked) {
            DeleteFileW(ours.c_str());
        }
    }

    String FullPath(const String& FileName) override {
        const std::wstring path = Full(FileName);
        return String(reinterpret_cast<const Char*>(path.data()), path.size());
    }

private:
    static std::wstring Full(const String& FileName) {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD n = GetFullPathNameW(FileName.w_str(), static_cast<DWORD>(buffer.size()),
                                             buffer.data(), nullptr);
            if (n == 0) {
                return std::wstring(FileName.w_str());
            }
            if (n < buffer.size()) {
                return std::wstring(buffer.data(), n);
            }
            // Too small: n is the size needed, terminator included.
            buffer.resize(n);
        }
    }

    FileRef Keep(std::unique_ptr<Export> To) {
        const auto ref = reinterpret_cast<FileRef>(To.get());
        exports_[ref] = std::move(To);
        return ref;
    }

    Export* Find(FileRef File) {
        const auto found = exports_.find(File);
        return found == exports_.end() ? nullptr : found->second.get();
    }

    // With the earlier file open: the create's own refusal of a hidden or system file, and the
    // road the block takes. A new file replaces the earlier one only where the user can't tell
    // them apart: one link, no reparse point nor a link leading to it, no named streams, the
    // same owner and access (under Wine: the same Unix owner and mode). Anything else, or a folder
    // where no file can be made, is rewritten in place.
    bool OpenOverEarlier(Export& To, int& Error) {
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!GetFileInformationByHandle(To.earlier.h, &info) ||
            !GetFileInformationByHandleEx(To.earlier.h, FileBasicInfo, &To.earlierBasic,
                                          sizeof To.earlierBasic)) {
            Error = static_cast<int>(GetLastError());
            return false;
        }
        if (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
            Error = ERROR_ACCESS_DENIED;
            return false;
        }
        const std::uint64_t size =
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        const FILETIME times[3] = {info.ftCreationTime, info.ftLastAccessTime,
                                   info.ftLastWriteTime};
        // Read-only here only where the system let it be opened for writing (as root under
        // Wine): rewritten, it stays read-only, as the truncating create leaves it.
        constexpr DWORD fileStates = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED |
                                     FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
                                     FILE_ATTRIBUTE_READONLY;
        const DWORD named = GetFileAttributesW(To.path.c_str());
        const bool plain = info.nNumberOfLinks == 1 && !(info.dwFileAttributes & fileStates) &&
                           named != INVALID_FILE_ATTRIBUTES && !(named & fileStates) &&
                           !HasNamedStreams(To.path) && NamedDirectly(To.path, To.earlier.h);
        if (plain && OpenBeside(To)) {
            To.road = Export::Road::Replace;
            return true;
        }
        To.road = Export::Road::Rewrite;
        To.inPlace = std::make_unique<InPlace>(To.earlier.h, size, times);
        To.file.Reset(To.earlier.h);
        To.earlier.h = INVALID_HANDLE_VALUE;
        return true;
    }

    // A file of ours beside the earlier one, marked to go with its handle; false (and none
    // left) where the folder takes none, or the new file would differ from the earlier one.
    bool OpenBeside(Export& To) {
        static unsigned serial = 0;
        std::wstring name;
        for (int attempt = 0; attempt < 8 && !To.file.Valid(); ++attempt) {
            name = To.path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(++serial) + L"~";
            // Deletion shared, so that it can be marked again where its folder went.
            To.file.Reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
            if (!To.file.Valid() && GetLastError() != ERROR_FILE_EXISTS) {
                return false;
            }
        }
        if (!To.file.Valid()) {
            return false;
        }
        To.beside = name;
        if (!MarkForDeletion(To.file.h, true)) {
            // Gone by name instead, just made and still ours.
            To.file.Reset();
            DeleteFileW(name.c_str());
            return false;
        }
        To.marked = true;
        if (!SameSecurity(To.earlier.h, To.file.h)) {
            To.file.Reset();
            return false;
        }
        return true;
    }

    // The block is whole: the file takes its place.
    bool Place(Export& To) {
        bool placed = false;
        switch (To.road) {
        case Export::Road::Fresh:
            placed = !To.marked || MarkForDeletion(To.file.h, false);
            break;
        case Export::Road::Rewrite:
            placed = To.inPlace->Finish();
            break;
        case Export::Road::Replace:
            placed = Replace(To);
            break;
        }
        // Written whole into a file whose folder was removed meanwhile: saved nowhere.
        if (placed && !HasName(To.file.h)) {
            placed = false;
            if (To.road == Export::Road::Fresh) {
                To.marked = MarkForDeletion(To.file.h, true);
            }
        }
        To.whole = placed;
        To.failed = !placed;
        return placed;
    }

    // A marked file of ours, when its folder was renamed meanwhile (under Wine, by a Linux
    // program), would stay there: the system removes a marked file by the name it was made
    // under. Where Name leads elsewhere, the file is looked for under its own name in the
    // folders beside its folder, where a renamed folder goes, and marked through the name it
    // has now.
    static void MarkWhereMoved(const Handle& File, const std::wstring& Name) {
        BY_HANDLE_FILE_INFORMATION ours = {};
        if (!File.Valid() || !GetFileInformationByHandle(File.h, &ours) ||
            ours.nNumberOfLinks == 0) {
            return;
        }
        const std::size_t leafAt = Name.find_last_of(L'\\');
        const std::size_t folderAt =
            leafAt == std::wstring::npos ? leafAt : Name.find_last_of(L'\\', leafAt - 1);
        // A file marked for deletion opens for nobody: unmarked while it is looked for.
        if (folderAt == std::wstring::npos || !MarkForDeletion(File.h, false)) {
            return;
        }
        const bool whereMade = Handle(OpenIfSame(Name, FILE_READ_ATTRIBUTES, ours)).Valid();
        if (whereMade || !MarkMoved(Name.substr(0, folderAt + 1), Name.substr(leafAt), ours)) {
            MarkForDeletion(File.h, true);
        }
    }

    // Marks the file Ours found as Parent, a folder in it, then Leaf; whether one was found.
    static bool MarkMoved(const std::wstring& Parent, const std::wstring& Leaf,
                          const BY_HANDLE_FILE_INFORMATION& Ours) {
        WIN32_FIND_DATAW found;
        const HANDLE find = FindFirstFileW((Parent + L"*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool marked = false;
        do {
            const std::wstring name = found.cFileName;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"." &&
                name != L"..") {
                const Handle there(
                    OpenIfSame(Parent + name + Leaf, DELETE | FILE_READ_ATTRIBUTES, Ours));
                marked = there.Valid() && MarkForDeletion(there.h, true);
            }
        } while (!marked && FindNextFileW(find, &found));
        FindClose(find);
        return marked;
    }

    // Renamed over the earlier file, with its creation time and attributes, as the system's
    // ReplaceFileW keeps them (owner, access and streams are the same, or the file would have
    // been rewritten in place). Where the system refuses the rename (the file is open
    // elsewhere without delete sharing), the earlier file is rewritten in place from ours.
    bool Replace(Export& To) {
        FILE_BASIC_INFO basic = {};
        basic.CreationTime = To.earlierBasic.CreationTime;
        constexpr DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        FILE_BASIC_INFO now = {};
        if (GetFileInformationByHandleEx(To.file.h, FileBasicInfo, &now, sizeof now) &&
            (now.FileAttributes & kept) !=
                ((To.earlierBasic.FileAttributes & kept) | FILE_ATTRIBUTE_ARCHIVE)) {
            basic.FileAttributes = (To.earlierBasic.FileAttributes & kept) | FILE_ATTRIBUTE_ARCHIVE;
        }
        SetFileInformationByHandle(To.file.h, FileBasicInfo, &basic, sizeof basic);

        // The system renames over no open file, ours included.
        To.earlier.Reset();
        const std::size_t bytes = To.path.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->ReplaceIfExists = TRUE;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(rename->FileName, To.path.data(), bytes);
        if (MarkForDeletion(To.file.h, false)) {
            To.marked = false;
            if (SetFileInformationByHandle(To.file.h, FileRenameInfo, rename,
                                           static_cast<DWORD>(buffer.size()))) {
                return true;
            }
            To.marked = MarkForDeletion(To.file.h, true);
        }
        return RewriteFromOurs(To);
    }

    bool RewriteFromOurs(Export& To) {
        Handle earlier(CreateFileW(To.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!earlier.Valid() || !GetFileInformationByHandle(earlier.h, &info)) {
            return false;
        }
        const FILETIME times[3] = {info.ftCreationTime, info.ftLastAccessTime,
                                   info.ftLastWriteTime};
        InPlace inPlace(earlier.h,
                        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                        times);
        if (!inPlace.Begin(To.written) || !SeekTo(To.file.h, 0)) {
            return false;
        }
        std::vector<unsigned char> piece(MaxWrite);
        for (std::uint64_t left = To.written; left > 0;) {
            const DWORD n = left > MaxWrite ? MaxWrite : static_cast<DWORD>(left);
            DWORD read = 0;
            if (!ReadFile(To.file.h, piece.data(), n, &read, nullptr) || read != n ||
                !WriteAll(earlier.h, piece.data(), n)) {
                inPlace.Abandon();
                return false;
            }
            left -= n;
        }
        if (!inPlace.Finish()) {
            inPlace.Abandon();
            return false;
        }
        return true;
    }

    std::map<FileRef, std::unique_ptr<Export>> exports_;
};

} // namespace

std::unique_ptr<SystemFiles> NewWin32Files() {
    return std::make_unique<Win32Files>();
}

} // namespace vcl::platform
