// Parts of the headless backend shared between its files.
#pragma once

#include "ui_headless_test.h"
#include "ui_resources.h"
#include "ui_win32.h"

namespace ui_headless {

void RegisterStandardClasses();  // Button, Static, ComboBox, the dialog class
void RegisterTrackbarClass();

// The program's message box: a window of the dialog class owned by `owner` (whose top-level
// window is disabled meanwhile), with its text in a static of id 0xFFFF and one button per
// answer; runs its own message loop, in which other windows' messages (timers) go on being
// dispatched, until a button is pressed.
int MessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

}  // namespace ui_headless
