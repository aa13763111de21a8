// Product texts shared by both dialogs and by start-up.
#pragma once

#include "afxui.h"

// The product name that replaces "__MODEL__" in every text shown.
extern const WCHAR kProductName[];

// The window title of both dialogs: IDS_STR_TITLE with the product name in place of
// "__MODEL__"; empty when the string does not load.
CString LoadWindowTitle();
