// The parts of the Linux clipboard that need no display: format identifiers, the block that a
// transfer fills, and the balance of the clipboard count when a transfer raises.
#include "Clipbrd.h"
#include "Platform.h"
#include "SysUtils.h"
#include "posix/MappedBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using vcl::String;
using vcl::platform::DefaultClipboard;
using vcl::platform::posix::MappedBlock;

TEST(FormatIdentifiers, StableDistinctAndWithinAWord) {
    auto& clipboard = DefaultClipboard();
    const unsigned rtf = clipboard.RegisterFormat(u"Rich Text Format");
    const unsigned html = clipboard.RegisterFormat(u"HTML Format");
    EXPECT_GE(rtf, 0xC000u);
    EXPECT_NE(rtf, html);
    EXPECT_EQ(clipboard.RegisterFormat(u"Rich Text Format"), rtf);
    EXPECT_EQ(clipboard.RegisterFormat(u""), 0u);

    // Every identifier handed out fits the Word TClipboard takes; once the range is used up,
    // new names are refused rather than wrapped onto old identifiers.
    std::set<unsigned> seen = {rtf, html};
    unsigned refused = 0;
    for (int i = 0; i < 0x4100; ++i) {
        const unsigned id = clipboard.RegisterFormat(u"name " + vcl::FromUtf8(std::to_string(i)));
        if (id == 0) {
            ++refused;
            continue;
        }
        EXPECT_LE(id, 0xFFFFu);
        EXPECT_TRUE(seen.insert(id).second) << "identifier " << id << " given twice";
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(clipboard.RegisterFormat(u"HTML Format"), html);
}

TEST(FormatIdentifiers, UnknownIdentifiersHaveNoBlock) {
    auto& clipboard = DefaultClipboard();
    EXPECT_EQ(clipboard.BlockSize(nullptr), 0u);
    EXPECT_EQ(clipboard.Lock(nullptr), nullptr);
    int stranger = 0;
    EXPECT_EQ(clipboard.BlockSize(&stranger), 0u);
    EXPECT_EQ(clipboard.Lock(&stranger), nullptr);
    EXPECT_FALSE(clipboard.IsFormatAvailable(1)); // a predefined format: never offered here
}

std::vector<unsigned char> Pattern(std::size_t Size, unsigned Seed) {
    std::vector<unsigned char> bytes(Size);
    std::uint32_t x = Seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

TEST(MappedBlock, GrowsPastAShortReservationKeepingEveryByte) {
    MappedBlock block;
    block.TryReserve(10); // an INCR hint far too short
    std::vector<unsigned char> expected;
    for (unsigned chunk = 0; chunk < 40; ++chunk) {
        const auto bytes = Pattern(100'000 + chunk * 977, chunk);
        std::memcpy(block.Append(bytes.size()), bytes.data(), bytes.size());
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    block.Fit();
    ASSERT_EQ(block.Size(), expected.size());
    EXPECT_EQ(std::memcmp(block.Data(), expected.data(), expected.size()), 0);
}

TEST(MappedBlock, EmptyBlockHasAnAddress) {
    MappedBlock block;
    block.Fit();
    EXPECT_EQ(block.Size(), 0u);
    EXPECT_NE(block.Data(), nullptr);
}

TEST(MappedBlock, AbsurdHintIsNoFailure) {
    MappedBlock block;
    block.TryReserve(SIZE_MAX - 10);
    std::memcpy(block.Append(3), "abc", 3);
    block.Fit();
    ASSERT_EQ(block.Size(), 3u);
    EXPECT_EQ(std::memcmp(block.Data(), "abc", 3), 0);
}

// A system clipboard whose transfers break off, as the X11 one's do when an owner goes silent.
class BreakingClipboard final : public vcl::platform::SystemClipboard {
public:
    unsigned RegisterFormat(const String&) override { return 0xC000; }
    bool IsFormatAvailable(unsigned) override {
        throw vcl::platform::TransferBroken(vcl::platform::Breakdown::OwnerSilent);
    }
    bool Open(vcl::THandle, int&) override {
        ++opens;
        return true;
    }
    void Close() override { ++closes; }
    vcl::THandle GetData(unsigned) override {
        throw vcl::platform::TransferBroken(vcl::platform::Breakdown::OwnerQuit);
    }
    std::size_t BlockSize(vcl::THandle) override { return 0; }
    void* Lock(vcl::THandle) override { return nullptr; }
    bool Unlock(vcl::THandle) override { return false; }

    int opens = 0;
    int closes = 0;
};

TEST(BrokenTransfer, LeavesTheClipboardCountBalanced) {
    BreakingClipboard system;
    vcl::TClipboard clipboard(system);
    clipboard.Open(); // SaveFile's outer open
    try {
        clipboard.GetAsHandle(0xC000);
        ADD_FAILURE() << "no failure raised";
    } catch (const vcl::EClipboardException& e) {
        EXPECT_EQ(e.Message(), u"Cannot get clipboard data: the program holding the clipboard "
                               u"quit during the transfer");
    }
    EXPECT_EQ(clipboard.OpenCount(), 1);
    clipboard.Close();
    EXPECT_EQ(clipboard.OpenCount(), 0);
    EXPECT_EQ(system.opens, 1);
    EXPECT_EQ(system.closes, 1); // the system clipboard is closed again, its blocks freed
}

TEST(BrokenTransfer, AskingForTheTargetsSaysWhyItBrokeOff) {
    BreakingClipboard system;
    vcl::TClipboard clipboard(system);
    try {
        clipboard.HasFormat(0xC000);
        ADD_FAILURE() << "no failure raised";
    } catch (const vcl::EClipboardException& e) {
        EXPECT_EQ(
            e.Message(),
            u"Cannot get clipboard data: the program holding the clipboard stopped answering");
    }
    EXPECT_EQ(clipboard.OpenCount(), 0);
}

} // namespace
