// Driving another process's windows as an automation tool does: finding its windows,
// reading controls through messages the system marshals across processes, posting user
// actions, and knowing when a posted action has been handled.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wineauto {

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& text);

// Polls `condition` every few milliseconds until it holds or `timeoutMs` passed.
bool PollUntil(const std::function<bool()>& condition, DWORD timeoutMs);

// What another process's window shows can be read halfway through the handler that
// changes it: a dialog's window exists (hidden) while its WM_INITDIALOG handler fills it,
// and a handler may disable one list before the next. A window's thread takes a sent
// message only between handlers, so once it has answered one sent after the reading, the
// handler that was running has returned. The window's own modal loops (a message box)
// answer too: their handler is the loop.
//
// True once `window` is visible and its thread has answered a message sent after that.
bool Settled(HWND window);
// Polls `find` until it gives a window that has settled; nullptr when `timeoutMs` passed.
HWND WaitForSettledWindow(const std::function<HWND()>& find, DWORD timeoutMs);
// PollUntil, then a message sent to what `window` gives (when it gives one), so that the
// caller reads on from the state the handler that met the condition leaves.
bool PollUntilSettled(const std::function<bool()>& condition, const std::function<HWND()>& window,
                      DWORD timeoutMs);

// Top-level windows of a process (every one when pid is 0).
std::vector<HWND> TopLevelWindows(DWORD pid, bool visibleOnly);
DWORD ProcessOf(HWND window);
std::wstring ClassOf(HWND window);

// Messages to another process's window, each bounded so that a hung program cannot hang
// the test: false (and *result untouched) when the window did not answer in time.
bool Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result = nullptr);
std::wstring TextOf(HWND window);  // WM_GETTEXT

// Posts `message` and returns once the window's thread has dispatched it, or the window
// is gone, or the bound passed (false). The window's thread takes posted messages in
// order, so a harmless marker posted after the action and seen through a sent query shows
// that the action was dispatched (and, when it opened a modal box, that the box's loop runs).
bool PostAndSync(HWND window, UINT message, WPARAM wParam, LPARAM lParam, HWND syncWindow,
                 DWORD timeoutMs);
// Only the marker: returns once every message posted to syncWindow's thread before it
// has been dispatched (or the window is gone, or the bound passed). The marker needs a
// hidden check box or a drop-down list among syncWindow's children; without one, Sync only
// waits until the thread answers a sent message.
bool Sync(HWND syncWindow, DWORD timeoutMs);

// Message boxes: visible top-level dialogs owned by `owner`.
HWND FindOwnedMessageBox(HWND owner);
struct BoxContents {
    std::wstring caption;
    std::wstring text;
    unsigned icon = 0;     // MB_ICON* value, 0 when the box shows none
    unsigned buttons = 0;  // MB_OK, MB_OKCANCEL, MB_YESNO, MB_YESNOCANCEL, ...
    bool iconKnown = true; // false while a drawn icon cannot be told yet (not painted)
};
BoxContents ReadMessageBox(HWND box);

// A window of this process on a thread of its own, so that other processes can show,
// raise and activate it while the test waits.
class ForeignWindow {
public:
    explicit ForeignWindow(const std::wstring& title);
    ~ForeignWindow();
    HWND Window() const { return window; }

private:
    static DWORD WINAPI Run(void* self);
    std::wstring title;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    HANDLE created = nullptr;
    HWND window = nullptr;
};

}  // namespace wineauto
