// What each backend (win32/, headless/) provides the framework beyond the Win32 calls.
#pragma once

#include "afxui.h"

#include <string>

namespace ui_backend {

HINSTANCE ProgramInstance();
// String `id` of the string table declared for `language` exactly; false when that table
// does not exist or does not hold the string.
bool FindString(UINT id, LANGID language, std::basic_string<WCHAR>* text);
int ShowMessageBox(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type);
HICON LoadProgramIcon(UINT id, bool smallIcon);

}  // namespace ui_backend

// Unbinds the objects of windows that are gone (after a dialog ends).
void AfxDropDeadWindows();
