// The four Windows calls the application makes itself, where there is no Windows: declared over
// the framework's system clipboard, with the Windows types and flags they use.
#pragma once

#include "../MessageFlags.h"
#include "../System.h"

#include <cstddef>

using UINT = unsigned int;
using BOOL = int;
using SIZE_T = std::size_t;
using HGLOBAL = void*;
using LPVOID = void*;
using LPCWSTR = const vcl::WideChar*;

constexpr int MB_ICONERROR = vcl::mbIconError;
constexpr int MB_ICONINFORMATION = vcl::mbIconInformation;

UINT RegisterClipboardFormatW(LPCWSTR lpszFormat);
SIZE_T GlobalSize(HGLOBAL hMem);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);

// The entry point's signature.
#define WINAPI
using HINSTANCE = void*;
using LPWSTR = vcl::WideChar*;
