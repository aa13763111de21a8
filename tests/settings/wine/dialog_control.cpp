// Acts on the running settings program's main dialog from another process, for the
// scripts that run it beside an ASIO host (run-meeting-point.sh):
//   nx_dialog_control wait-text ID TEXT [SECONDS]   until control ID shows TEXT
//   nx_dialog_control apply-level LEVEL             moves the slider there and clicks Apply
//   nx_dialog_control close                         clicks Close, answers a reminder with OK
// Every step waits for what it causes to show (bounded), never for a fixed time. Prints
// what it saw; exit status 0 on success, 1 with the reason on standard error.
#include "win_automation.h"

#include "resource.h"

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kBoundMs = 20000;
const wchar_t kTitle[] = L"BRIXEN Driver Settings";

HWND MainDialog()
{
    for (HWND window : wineauto::TopLevelWindows(0, true)) {
        if (wineauto::ClassOf(window) == L"#32770" && wineauto::TextOf(window) == kTitle &&
            GetDlgItem(window, IDC_SLD_LATENCY) != nullptr)
            return window;
    }
    return nullptr;
}

// Counts once its start has returned: before that its lists may still be empty.
HWND WaitForDialog()
{
    return wineauto::WaitForSettledWindow(MainDialog, kBoundMs);
}

int Failed(const std::string& reason)
{
    std::fprintf(stderr, "nx_dialog_control: %s\n", reason.c_str());
    return 1;
}

std::string ControlText(HWND dialog, int id)
{
    return wineauto::Utf8(wineauto::TextOf(GetDlgItem(dialog, id)));
}

int WaitText(HWND dialog, int id, const std::string& text, DWORD boundMs)
{
    if (!wineauto::PollUntilSettled([&] { return ControlText(dialog, id) == text; }, [&] { return dialog; }, boundMs))
        return Failed("control " + std::to_string(id) + " shows \"" + ControlText(dialog, id) + "\", not \"" +
                      text + "\"");
    std::printf("control %d: %s\n", id, text.c_str());
    return 0;
}

int ApplyLevel(HWND dialog, int level)
{
    HWND slider = GetDlgItem(dialog, IDC_SLD_LATENCY);
    HWND apply = GetDlgItem(dialog, IDC_BTN_APPLY);
    // As a drag ends: the position, then the scroll notifications the dialog acts on.
    wineauto::Send(slider, TBM_SETPOS, TRUE, level);
    PostMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, level), reinterpret_cast<LPARAM>(slider));
    // Synced: Apply may be enabled already, so only the handled notifications show the
    // buffer size of this level.
    if (!wineauto::PostAndSync(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(slider), dialog,
                               kBoundMs) ||
        IsWindowEnabled(apply) == FALSE)
        return Failed("Apply did not become enabled after the slider move");
    std::printf("level %d: %s\n", level, ControlText(dialog, IDC_STC_BUF_SIZE).c_str());
    // Synced, not polled for Apply to go grey: Apply disables itself before it writes, and
    // a message about the write would come up after that.
    if (!wineauto::PostAndSync(apply, BM_CLICK, 0, 0, dialog, kBoundMs) || IsWindowEnabled(apply) != FALSE)
        return Failed("Apply was not handled");
    if (HWND box = wineauto::FindOwnedMessageBox(dialog))
        return Failed("Apply showed \"" + wineauto::Utf8(wineauto::ReadMessageBox(box).text) + "\"");
    std::printf("applied\n");
    return 0;
}

int Close(HWND dialog)
{
    PostMessageW(GetDlgItem(dialog, IDC_BTN_CLOSE), BM_CLICK, 0, 0);
    HWND box = nullptr;
    wineauto::PollUntil([&] { return !IsWindow(dialog) || (box = wineauto::FindOwnedMessageBox(dialog)) != nullptr; },
                        kBoundMs);
    if (box != nullptr) {
        // A host still holds the device: the dialog reminds of it before it ends.
        std::printf("reminder: %s\n", wineauto::Utf8(wineauto::ReadMessageBox(box).text).c_str());
        PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    }
    if (!wineauto::PollUntil([&] { return !IsWindow(dialog); }, kBoundMs))
        return Failed("the dialog did not close");
    std::printf("closed\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    HWND dialog = WaitForDialog();
    if (dialog == nullptr)
        return Failed("no main dialog of the settings program");
    if (command == L"wait-text" && argc >= 4) {
        const DWORD bound = argc > 4 ? static_cast<DWORD>(_wtoi(argv[4])) * 1000 : kBoundMs;
        return WaitText(dialog, _wtoi(argv[2]), wineauto::Utf8(argv[3]), bound);
    }
    if (command == L"apply-level" && argc == 3)
        return ApplyLevel(dialog, _wtoi(argv[2]));
    if (command == L"close" && argc == 2)
        return Close(dialog);
    std::fprintf(stderr, "usage: nx_dialog_control wait-text ID TEXT [SECONDS] | apply-level LEVEL | close\n");
    return 2;
}
