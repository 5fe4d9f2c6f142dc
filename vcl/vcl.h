// Everything an application of the framework uses.
#pragma once

#include "Classes.h"
#include "Clipbrd.h"
#include "Finally.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "SysUtils.h"
#include "System.h"
#include "WinApi.h"

using namespace vcl;
