// Message box flags, as the framework passes them to the platform's message box: the values of
// the Windows ones, which the Win32 backend hands on unchanged.
#pragma once

namespace vcl {

constexpr int mbIconError = 0x10;
constexpr int mbIconQuestion = 0x20;
constexpr int mbIconWarning = 0x30;
constexpr int mbIconInformation = 0x40;
// The bits of the flags that choose the icon.
constexpr int mbIconMask = 0xF0;

} // namespace vcl
