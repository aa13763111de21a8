// The headless backend's part of the framework: the program's strings and icons from its
// resource set, and the message box of the headless dialog manager.
#include "../framework/ui_backend.h"
#include "headless_internal.h"

HINSTANCE ui_backend::ProgramInstance() { return GetModuleHandleW(nullptr); }

bool ui_backend::FindString(UINT id, LANGID language, std::basic_string<WCHAR>* text)
{
    const ui_resources::ResourceSet& set = UiProgramResources();
    for (int t = 0; t < set.tableCount; ++t) {
        const ui_resources::StringTable& table = set.tables[t];
        if (table.language != language)
            continue;
        for (int i = 0; i < table.count; ++i) {
            // An empty entry is no entry, as in the platform's string resources.
            if (table.entries[i].id == id && table.entries[i].text[0] != 0) {
                CString loaded = AfxUtf8ToString(table.entries[i].text);
                *text = loaded.GetString();
                return true;
            }
        }
        return false;
    }
    return false;
}

int ui_backend::ShowMessageBox(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type)
{
    return ui_headless::MessageBox(owner, text, caption, type);
}

HICON ui_backend::LoadProgramIcon(UINT id, bool)
{
    return LoadIconW(ProgramInstance(), MAKEINTRESOURCEW(id));
}
