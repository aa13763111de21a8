// The Win32 user-interface subset the dialog framework is written on. Windows builds get
// the real headers; Linux builds the POSIX window manager (platform/posix/user32_posix.h)
// and the headless dialog backend's own declarations of dialogs and common controls.
#pragma once

#include "win32.h"

#if defined(_WIN32)
#include <commctrl.h>
#include <shellapi.h>
#define NX_WIDE_LITERAL(text) L##text
#else
#include "../headless/ui_headless.h"
#define NX_WIDE_LITERAL(text) u##text
#endif

// A UTF-16 literal of the platform's WCHAR type.
#ifndef _T
#define _T(text) NX_WIDE_LITERAL(text)
#endif
