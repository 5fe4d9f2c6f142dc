/*
 * Runs checks that print one line each and count the failures, so a case shows its mismatches up
 * to the next checkpoint, where Failure ends it.
 */
#include "checks.h"

#include <cstdio>

namespace harness {

std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

void Checks::True(const std::string& what, bool held, const std::string& detail) {
    Record(what, held, detail, "");
}

void Checks::Checkpoint() {
    // The count is not reset, so once a check has failed, later checkpoints on the same object
    // throw as well.
    if (failed_ > 0) {
        throw Failure{std::to_string(failed_) + " check(s) did not hold"};
    }
}

void Checks::Record(const std::string& what, bool held, const std::string& got,
                    const std::string& want) {
    if (held) {
        Say("  ok    " + what + (got.empty() ? "" : ": " + got));
    } else {
        ++failed_;
        Say("  WRONG " + what + (got.empty() ? "" : ": " + got) +
            (want.empty() ? "" : ", expected " + want));
    }
}

void SameFile(Checks& checks, const std::wstring& path, const Bytes& want) {
    const Comparison compared = CompareFile(path, want);
    checks.True(Utf8(path) + " holds the block byte for byte", compared.same, compared.detail);
}

void CheckBox(Checks& checks, const Box& box, const std::wstring& caption, const std::wstring& icon,
              const std::wstring& text) {
    checks.Same("box caption", box.caption, caption);
    // System icons are reported with a prefix: "error" is compared as "system:error", while "none"
    // is compared as it stands.
    checks.Same("box icon", box.icon, icon == L"none" ? icon : L"system:" + icon);
    checks.Same("box text", box.text, text);
}

} // namespace harness
