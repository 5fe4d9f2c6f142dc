// Reads a Windows program's resources back the way the system does, for the Wine tests:
//
//   resources.exe EXE LAYOUT ICON MANIFEST-OUT
//
// checks that EXE carries the layout LAYOUT and the icon of ICON byte for byte, the version
// information and a manifest the system accepts, and nothing else; the manifest is written to
// MANIFEST-OUT for a closer look. It starts no program. Exit code 0 when every check held, 1 when
// one failed, 2 when the resources could not be read.
#include "checks.h"
#include "harness.h"

#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace harness;

// Integer ids become decimal text and string names stay as they are, so the icon group reads
// "14/MAINICON" and the manifest "24/1".
std::wstring ResourceName(LPCWSTR name) {
    return IS_INTRESOURCE(name) ? std::to_wstring(reinterpret_cast<UINT_PTR>(name)) : name;
}

struct ResourceList {
    std::vector<std::wstring> entries; // "TYPE/NAME"
};

// Called back by the system's enumeration, through which no exception may pass, so a failed
// allocation becomes FALSE, which stops the enumeration.
BOOL CALLBACK OneName(HMODULE, LPCWSTR type, LPWSTR name, LONG_PTR list) noexcept {
    try {
        reinterpret_cast<ResourceList*>(list)->entries.push_back(ResourceName(type) + L"/" +
                                                                 ResourceName(name));
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// Runs the name enumeration for each type with the same list, so one ResourceList gathers the
// entries of all types.
BOOL CALLBACK OneType(HMODULE module, LPWSTR type, LONG_PTR list) noexcept {
    EnumResourceNamesW(module, type, OneName, list);
    return TRUE;
}

// One node of a version resource: key, value (words of text, or bytes), children.
struct VersionNode {
    std::wstring key;
    bool text = false;
    // Filled only when text is true, without its trailing nulls; otherwise the value's bytes go to
    // the value field.
    std::wstring textValue;
    Bytes value;
    std::vector<VersionNode> children;
};

// Little-endian: the bytes 09 04 give 0x0409. Past the end it gives 0 instead of reading out of
// range, so a cut-off header shows up as length 0, which ReadVersionNode rejects.
WORD Word(const Bytes& b, std::size_t at) {
    return at + 2 <= b.size() ? static_cast<WORD>(b[at] | (b[at + 1] << 8)) : 0;
}

// Rounds up to a multiple of 4, as 30 to 32, and leaves 32 alone. Offsets count from the start of
// the resource.
std::size_t Align(std::size_t at) {
    return (at + 3) & ~static_cast<std::size_t>(3);
}

// Reads the node at offset at: three words (total length, value length, type), a null-terminated
// key, the value, then child nodes up to the total length, each read by recursion. Sets next to
// the node's unpadded end; the caller aligns it before reading a sibling. Throws Failure when the
// length can't be right.
VersionNode ReadVersionNode(const Bytes& b, std::size_t at, std::size_t& next) {
    const std::size_t length = Word(b, at);
    const std::size_t valueLength = Word(b, at + 2);
    VersionNode node;
    node.text = Word(b, at + 4) == 1;
    std::size_t p = at + 6;
    while (p + 2 <= b.size() && Word(b, p) != 0) {
        node.key += static_cast<wchar_t>(Word(b, p));
        p += 2;
    }
    // Steps over the key's terminator, then the padding. For a node at 0 with the key
    // "FileVersion", the 22 key bytes end at 28, the terminator at 30, and the value starts at 32.
    p = Align(p + 2);
    const std::size_t end = at + length;
    // A length of at least 6 also puts next beyond at, so the loop over children moves forward
    // each time and ends.
    if (length < 6 || end > b.size()) {
        throw Failure{"the version resource is malformed"};
    }
    if (node.text) {
        // For text the value length counts words, not bytes, hence one step of i for two of p.
        for (std::size_t i = 0; i < valueLength && p + 2 <= end; ++i, p += 2) {
            node.textValue += static_cast<wchar_t>(Word(b, p));
        }
        // The stored length can include the terminator, which would otherwise make equal texts
        // compare as different.
        while (!node.textValue.empty() && node.textValue.back() == L'\0') {
            node.textValue.pop_back();
        }
    } else {
        // Here the value length counts bytes, and the copy stops at the node's end.
        node.value.assign(b.begin() + static_cast<std::ptrdiff_t>(p),
                          b.begin() + static_cast<std::ptrdiff_t>(std::min(p + valueLength, end)));
        p += valueLength;
    }
    p = Align(p);
    // Fewer than 6 bytes can't hold a node's header, so such a remainder is not read as a child.
    while (p + 6 <= end) {
        std::size_t after = 0;
        node.children.push_back(ReadVersionNode(b, p, after));
        p = Align(after);
    }
    next = end;
    return node;
}

// Nodes as KEY=VALUE, children in braces, each followed by ";".
std::wstring Show(const std::vector<VersionNode>& nodes) {
    std::wstring out;
    for (const VersionNode& node : nodes) {
        out += node.key;
        if (node.text && !node.textValue.empty()) {
            out += L"=" + node.textValue;
        } else if (!node.text && !node.value.empty()) {
            // Bytes appear in stored order, so the words 0x0409 and 0x04E4 come out as 0904E404.
            out += L"=";
            for (unsigned char c : node.value) {
                // Two digits and the terminator need three of the four places.
                wchar_t hex[4];
                std::swprintf(hex, 4, L"%02X", c);
                out += hex;
            }
        }
        if (!node.children.empty()) {
            out += L"{" + Show(node.children) + L"}";
        }
        out += L";";
    }
    return out;
}

void Resources(const std::wstring& exe, const std::wstring& layoutPath,
               const std::wstring& iconPath, const std::wstring& manifestOut) {
    Checks checks;
    // Mapped as data only: none of the program's code runs, and its resources can still be
    // enumerated.
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!image) {
        Unable("cannot read the program's resources");
    }
    ResourceList list;
    EnumResourceTypesW(image, OneType, reinterpret_cast<LONG_PTR>(&list));
    // The set makes the comparison with the expected entries independent of the order of
    // enumeration.
    std::set<std::wstring> all(list.entries.begin(), list.entries.end());
    std::wstring shown;
    for (const auto& e : all) {
        shown += (shown.empty() ? L"" : L" ") + e;
    }
    Say("  resources (type/name): " + Utf8(shown));

    Say("icon group MAINICON");
    // Type 14 is an icon group: a 6-byte header with the image count at offset 4, then 14 bytes
    // for each image. One image therefore needs 20 bytes.
    const Bytes group = ResourceBytes(image, MAKEINTRESOURCEW(14), L"MAINICON");
    checks.True("there is an icon group MAINICON", group.size() >= 6 + 14,
                std::to_string(group.size()) + " bytes");
    // Placed before group[6] to group[8] are indexed directly, which needs the size just tested.
    checks.Checkpoint();
    checks.Same("icons in the group", static_cast<int>(Word(group, 4)), 1);
    checks.Same("width, height, colours, planes, bits",
                std::to_string(group[6]) + "x" + std::to_string(group[7]) + " " +
                    std::to_string(group[8]) + " " + std::to_string(Word(group, 10)) + " " +
                    std::to_string(Word(group, 12)),
                std::string("32x32 16 1 4"));
    // Offset 12 of the entry (6 + 12) holds the id of the type 3 resource with the image itself;
    // an .ico file has the image's file offset in that place.
    const WORD iconId = Word(group, 18);
    const Bytes icon = ResourceBytes(image, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(iconId));
    const Bytes file = ReadFileBytes(iconPath);
    // The image of the file's one entry: offset and size from its directory.
    const auto dword = [&](std::size_t at) {
        // The top byte is shifted as unsigned: as an int, a value of 0x80 or more would reach the
        // sign bit and widen to a huge size.
        return static_cast<std::size_t>(file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) |
                                        (static_cast<unsigned>(file[at + 3]) << 24));
    };
    // The file's directory also has a 6-byte header; the entry keeps the image's size at offset 8
    // and its position in the file at 12.
    const std::size_t size = dword(6 + 8);
    const std::size_t offset = dword(6 + 12);
    const Bytes fromFile(file.begin() + static_cast<std::ptrdiff_t>(offset),
                         file.begin() + static_cast<std::ptrdiff_t>(offset + size));
    checks.True("the icon is res/MAINICON.ico's image", icon == fromFile,
                std::to_string(icon.size()) + " bytes");

    Say("layout description TFORM1");
    checks.True("it is Unit1.dfm byte for byte",
                ResourceBytes(image, MAKEINTRESOURCEW(10), L"TFORM1") == ReadFileBytes(layoutPath));

    Say("nothing else");
    // The icon's id comes from the group, so whatever number the resource compiler assigned is
    // accepted, but a second icon is not.
    const std::set<std::wstring> expected = {L"24/1", L"16/1", L"14/MAINICON",
                                             L"3/" + std::to_wstring(iconId), L"10/TFORM1"};
    checks.True("manifest, version, icon group, its icon, layout: no more, no less",
                all == expected, Utf8(shown));

    Say("version information");
    DWORD ignored = 0;
    // The size is 0 when there is no version information, which leaves the vector empty and is
    // caught below.
    std::vector<unsigned char> info(GetFileVersionInfoSizeW(exe.c_str(), &ignored));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // VerQueryValueW hands out pointers into info, so fixed, value and translation hold only while
    // info lives unchanged.
    if (info.empty() ||
        !GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(info.size()), info.data()) ||
        !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixedSize < sizeof(VS_FIXEDFILEINFO)) {
        Unable("the system reads no version information");
    }
    checks.Same("signature", fixed->dwSignature, static_cast<unsigned long>(VS_FFI_SIGNATURE));
    // Each half packs two 16-bit numbers, the major one high: 0x10000 is 1.0, and with 0x0 the
    // whole is 1.0.0.0.
    checks.Same("file version", Hex(fixed->dwFileVersionMS) + " " + Hex(fixed->dwFileVersionLS),
                std::string("0x10000 0x0"));
    checks.Same("product version",
                Hex(fixed->dwProductVersionMS) + " " + Hex(fixed->dwProductVersionLS),
                std::string("0x10000 0x0"));
    checks.Same("file flags mask", fixed->dwFileFlagsMask, 0ul);
    checks.Same("file flags", fixed->dwFileFlags, 0ul);
    checks.Same("operating system", fixed->dwFileOS, static_cast<unsigned long>(VOS__WINDOWS32));
    checks.Same("file type", fixed->dwFileType, static_cast<unsigned long>(VFT_APP));
    for (const wchar_t* key : {L"FileVersion", L"ProductVersion"}) {
        wchar_t* value = nullptr;
        UINT length = 0;
        // The table's name is language and code page in hex, 0409 and 04E4, the same pair the
        // translation check expects.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904E4\\") + key;
        const bool found =
            VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) &&
            value;
        checks.Same(Utf8(key) + " as the system reads it", found ? std::wstring(value) : L"(none)",
                    std::wstring(L"1.0.0.0"));
    }
    WORD* translation = nullptr;
    UINT translationSize = 0;
    VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                   reinterpret_cast<void**>(&translation), &translationSize);
    // One language and code page pair takes 4 bytes; a second would make it 8 and fail.
    checks.Same("translation",
                translation && translationSize == 4
                    ? Hex(translation[0]) + " " + Hex(translation[1])
                    : std::string("(none, or more than one)"),
                std::string("0x409 0x4E4"));

    // Every entry, as stored: one string table with the two versions, one translation.
    std::size_t end = 0;
    // Parsed from the raw resource, because queries by name can't reveal surplus entries. The
    // root's own value, the fixed information checked above, is left out of the comparison.
    const VersionNode root =
        ReadVersionNode(ResourceBytes(image, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1)), 0, end);
    checks.Same(
        "the version resource, entry by entry", Show(root.children),
        std::wstring(L"StringFileInfo{040904E4{FileVersion=1.0.0.0;ProductVersion=1.0.0.0;};};"
                     L"VarFileInfo{Translation=0904E404;};"));

    Say("manifest, as the system reads it");
    const Bytes manifest = ResourceBytes(image, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    // Written before the system judges the manifest, so it can be inspected even when it is
    // refused.
    WriteFileBytes(manifestOut, manifest);
    FreeLibrary(image);
    ACTCTXW request = {};
    request.cbSize = sizeof request;
    // Without this flag lpResourceName would be ignored; it names the same manifest, id 1, that
    // was just written out.
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = exe.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = CreateActCtxW(&request);
    // CreateActCtxW reports failure with INVALID_HANDLE_VALUE, so a test for null would miss it.
    if (context == INVALID_HANDLE_VALUE) {
        checks.True("the system accepts the manifest", false, Utf8(LastErrorText()));
        checks.Checkpoint();
    }
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level = {};
    SIZE_T got = 0;
    // When the query fails, -1 stands in for the level and uiAccess below, a value neither check
    // expects.
    const bool levelRead = QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext,
                                        &level, sizeof level, &got) != FALSE;
    checks.Same("execution level (1: as invoker)",
                levelRead ? static_cast<int>(level.RunLevel) : -1,
                static_cast<int>(ACTCTX_RUN_LEVEL_AS_INVOKER));
    checks.Same("uiAccess", levelRead ? static_cast<int>(level.UiAccess) : -1, 0);
    wchar_t setting[64] = L"";
    const bool settingRead =
        QueryActCtxSettingsW(0, context, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                             L"dpiAware", setting, 64, &got) != FALSE;
    checks.Same("dpiAware", settingRead ? std::wstring(setting) : L"(none)",
                std::wstring(L"True/PM"));
    // The dependency resolves to the common controls 6 that the system has.
    std::wstring assemblies;
    // Index 0 is not asked for. The loop ends at the first query that fails, as it does past the
    // last assembly, and looks at 15 at most.
    for (DWORD index = 1; index < 16; ++index) {
        std::vector<unsigned char> buffer(4096);
        if (!QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext,
                          buffer.data(), buffer.size(), &got)) {
            break;
        }
        const auto* assembly =
            reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(
                buffer.data());
        // The identity text lies in this pass's buffer, so it is copied into assemblies before the
        // buffer goes.
        if (assembly->lpAssemblyEncodedAssemblyIdentity) {
            assemblies += std::wstring(assembly->lpAssemblyEncodedAssemblyIdentity) + L"; ";
        }
    }
    ReleaseActCtx(context);
    Say("  assemblies: " + Utf8(assemblies));
    // Only the leading 6 of the version is compared, since the rest depends on the system's own
    // copy.
    checks.True("it depends on the common controls 6 with their key",
                assemblies.find(L"Microsoft.Windows.Common-Controls,") != std::wstring::npos &&
                    assemblies.find(L"publicKeyToken=\"6595b64144ccf1df\"") != std::wstring::npos &&
                    assemblies.find(L"version=\"6.") != std::wstring::npos);
    checks.Checkpoint();
}

} // namespace

// Turns the way Resources ends into the exit code. A malformed version resource counts as a failed
// check, 1, because ReadVersionNode throws Failure; standard exceptions such as a failed
// allocation give 2.
int wmain(int argc, wchar_t** argv) {
    try {
        if (argc != 5) {
            Say("usage: resources.exe EXE LAYOUT ICON MANIFEST-OUT");
            return 2;
        }
        Resources(argv[1], argv[2], argv[3], argv[4]);
        return 0;
    } catch (const Failure& e) {
        Say("FAILED: " + e.what);
        return 1;
    } catch (const Unusable& e) {
        Say("could not read the resources: " + e.what);
        return 2;
    } catch (const std::exception& e) {
        Say(std::string("reader failure: ") + e.what());
        return 2;
    }
}
