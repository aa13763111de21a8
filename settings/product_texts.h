// Product texts shared by both dialogs and by start-up.
#pragma once

#include "afxui.h"

// The product name that replaces "__MODEL__" in every text shown.
extern const WCHAR kProductName[];

// The window title of both dialogs: IDS_STR_TITLE with the product name in place of
// "__MODEL__"; empty when the string does not load.
CString LoadWindowTitle();

// The version line (control 1033 of the main dialog): IDS_PROP_VER with the product name
// and the package's version text; empty when the package key, its "version" value or the
// string is missing.
CString LoadVersionLine();
// The copyright line (control 1032): the package's "copyright" value, else
// IDS_PROP_COPYR; false when neither can be had (the template's text stays).
bool LoadCopyrightLine(CString* line);

// The README of the user's language below the package folder the installation recorded;
// empty when the folder or the name is missing.
CString ReadmePath();
// True when the README path names a file (not a folder).
bool ReadmeExists();
// Opens the README in the user's viewer for it; does nothing when it does not exist.
void OpenReadme();
