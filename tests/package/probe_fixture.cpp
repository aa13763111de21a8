// nx_probe_fixture: a window that shows itself before its start has finished, as a dialog
// whose start is still running may be seen: it appears at once, its button is enabled and
// named only at the end of a start handler that takes a while (without taking messages),
// and a timer renames the button later, as the settings program refreshes its controls.
// run-window-probe-check.sh reads it with nx_window_probe: a reading must see the state the
// start leaves, and a reading with an expected text must wait for the later one.
#include <windows.h>

namespace {

const wchar_t kTitle[] = L"NX probe fixture";
const int kButtonId = 100;
const UINT kStart = WM_APP + 1;
const DWORD kStartMs = 2000;   // how long the start handler runs
const UINT kLaterMs = 1500;    // when the timer renames the button after the start

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kStart: {
        HWND button = GetDlgItem(window, kButtonId);
        ShowWindow(window, SW_SHOW);
        Sleep(kStartMs);  // the slow part of a start: the window is visible meanwhile
        SetWindowTextW(button, L"started");
        EnableWindow(button, TRUE);
        SetTimer(window, 1, kLaterMs, nullptr);
        return 0;
    }
    case WM_TIMER:
        KillTimer(window, 1);
        SetWindowTextW(GetDlgItem(window, kButtonId), L"later");
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int)
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"NxProbeFixture";
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    if (RegisterClassW(&windowClass) == 0)
        return 1;
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, kTitle, WS_OVERLAPPEDWINDOW, 40, 40, 320, 160,
                                  nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return 1;
    CreateWindowExW(0, L"Button", L"", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_PUSHBUTTON, 20, 20, 120, 30, window,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)), instance, nullptr);
    PostMessageW(window, kStart, 0, 0);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
