// On Windows the application's own calls are the system's.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The framework's own members of these names must not turn into the W functions.
#undef MessageBox
#undef CreateWindow
