// What tests read and set of the headless dialog backend (Linux builds only).
#pragma once

#include "ui_win32.h"

#include <string>
#include <vector>

namespace ui_headless_test {

// The MB_ type a message box window was opened with; false when the window is none.
bool MessageBoxType(HWND box, UINT* type);

// InitCommonControlsEx calls: the flag sets, in order (emptied by ClearRecords).
std::vector<DWORD> CommonControlInits();

void ClearRecords();

}  // namespace ui_headless_test
