// The program's resources as data, for the headless backend: dialog templates, string
// tables and the ids of its icons. On Windows the same sources are compiled by windres
// into the program file; on Linux the program defines UiProgramResources() from them.
//
// Dialog templates are written once, in an X-macro file that both consume:
//   NX_DIALOG(id, x, y, cx, cy, style, exStyle, caption, pointSize, face)
//   NX_CONTROL(id, className, style, exStyle, x, y, cx, cy, text)         visible control
//   NX_CONTROL_HIDDEN(id, className, style, exStyle, x, y, cx, cy, text)  hidden control
//   NX_DIALOG_END
// Positions and sizes are dialog units; control styles get WS_CHILD | WS_VISIBLE added as
// the resource compiler adds them to CONTROL statements (hidden ones lose WS_VISIBLE).
#pragma once

#include "ui_win32.h"

namespace ui_resources {

struct TemplateRecord {
    enum Kind { Dialog, Control, End } kind;
    int id;
    const char* className;  // controls; null for a dialog
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    const char* text;       // UTF-8: the caption of a dialog, the text of a control
    short pointSize;        // dialogs
    const char* face;       // dialogs
};

struct StringEntry {
    UINT id;
    const char* text;  // UTF-8
};

struct StringTable {
    LANGID language;  // as declared: MAKELANGID(primary, sublanguage)
    const StringEntry* entries;
    int count;
};

struct ResourceSet {
    const TemplateRecord* templates;  // dialogs in sequence, each up to its End record
    int templateCount;
    const StringTable* tables;
    int tableCount;
    const int* iconIds;
    int iconCount;
};

}  // namespace ui_resources

// Defined by the program in headless builds (its resource file).
const ui_resources::ResourceSet& UiProgramResources();

#define NX_TEMPLATE_DIALOG(id, x, y, cx, cy, style, exStyle, caption, pointSize, face)      \
    {ui_resources::TemplateRecord::Dialog, id, nullptr, (DWORD)(style), (DWORD)(exStyle),  \
     x, y, cx, cy, caption, pointSize, face},
#define NX_TEMPLATE_CONTROL(id, className, style, exStyle, x, y, cx, cy, text)              \
    {ui_resources::TemplateRecord::Control, id, className,                                 \
     (DWORD)((style) | WS_CHILD | WS_VISIBLE), (DWORD)(exStyle), x, y, cx, cy, text, 0, nullptr},
#define NX_TEMPLATE_CONTROL_HIDDEN(id, className, style, exStyle, x, y, cx, cy, text)       \
    {ui_resources::TemplateRecord::Control, id, className,                                 \
     (DWORD)(((style) | WS_CHILD) & ~(DWORD)WS_VISIBLE), (DWORD)(exStyle), x, y, cx, cy,   \
     text, 0, nullptr},
#define NX_TEMPLATE_END {ui_resources::TemplateRecord::End, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0, nullptr},
