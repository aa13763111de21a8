// The Windows backend's part of the framework: the program's entry, its strings from the
// string resources in the chosen language, icons at the system's sizes and the system's
// message box. Dialogs and controls are the system's own.
#include "../framework/ui_backend.h"

HINSTANCE ui_backend::ProgramInstance() { return GetModuleHandleW(nullptr); }

// String resources come in blocks of 16: block id / 16 + 1 holds string id, each entry a
// length and that many UTF-16 units.
bool ui_backend::FindString(UINT id, LANGID language, std::basic_string<WCHAR>* text)
{
    HINSTANCE instance = ProgramInstance();
    HRSRC block = FindResourceExW(instance, MAKEINTRESOURCEW(6) /* RT_STRING */,
                                  MAKEINTRESOURCEW(id / 16 + 1), language);
    if (block == nullptr)
        return false;
    HGLOBAL loaded = LoadResource(instance, block);
    const WORD* entry = loaded != nullptr ? static_cast<const WORD*>(LockResource(loaded)) : nullptr;
    if (entry == nullptr)
        return false;
    const WORD* end = entry + SizeofResource(instance, block) / sizeof(WORD);
    for (UINT index = 0; index < (id & 15); ++index) {
        if (entry >= end)
            return false;
        entry += 1 + *entry;
    }
    if (entry >= end || *entry == 0 || entry + 1 + *entry > end)
        return false;
    text->assign(reinterpret_cast<const WCHAR*>(entry + 1), *entry);
    return true;
}

int ui_backend::ShowMessageBox(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type)
{
    return ::MessageBoxW(owner, text, caption, type);
}

HICON ui_backend::LoadProgramIcon(UINT id, bool smallIcon)
{
    int size = GetSystemMetrics(smallIcon ? SM_CXSMICON : SM_CXICON);
    return static_cast<HICON>(LoadImageW(ProgramInstance(), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

// The program's entry: the framework runs the application object's start-up.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int)
{
    return AfxWinMain(instance, commandLine);
}
