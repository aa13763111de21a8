/*
 * Implements the wineauto helpers: it lists and reads another process's windows through sent
 * messages that each have a time bound, polls against a deadline, and tells when posted actions
 * have been dispatched. Sync picks a marker control among the sync window's direct children, posts
 * a change to its state and polls a sent query until that change shows. ReadMessageBox walks a
 * box's children for its buttons, text and icon, and tells the icon by comparing screen pixels
 * with standard icons drawn over black and over white. ForeignWindow runs its window and message
 * loop on its own thread; the constructor waits for it and the destructor ends it with WM_QUIT.
 */
#include "win_automation.h"

#include <algorithm>

namespace wineauto {

namespace {

// The bound for every Send: a thread that does not answer within 5 seconds counts as not
// answering, and Send returns false.
constexpr DWORD kSendTimeoutMs = 5000;

// Passed to EnumWindows through its LPARAM; a pid of 0 turns the process filter off.
struct EnumState {
    DWORD pid;
    bool visibleOnly;
    std::vector<HWND>* windows;
};

// Always returns TRUE, so enumeration never stops early; windows that fail a filter are just
// skipped.
BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param)
{
    EnumState* state = reinterpret_cast<EnumState*>(param);
    if (state->visibleOnly && !IsWindowVisible(window))
        return TRUE;
    if (state->pid != 0 && ProcessOf(window) != state->pid)
        return TRUE;
    state->windows->push_back(window);
    return TRUE;
}

BOOL CALLBACK CollectChildren(HWND window, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

// EnumChildWindows yields descendants at every depth, not only direct children.
std::vector<HWND> ChildrenOf(HWND parent)
{
    std::vector<HWND> children;
    EnumChildWindows(parent, CollectChildren, reinterpret_cast<LPARAM>(&children));
    return children;
}

// The marker: a posted message whose effect a sent query can see, on a control whose
// state nobody looks at. A hidden check box keeps its check state (the program's hidden
// controls are never read); a drop-down list keeps its extended-interface flag (which
// only decides whether F4 or the down arrow opens it). Wine keeps no UI-state bits
// (WM_UPDATEUISTATE changes nothing there), so those cannot serve.
struct Marker {
    HWND window = nullptr;
    UINT set = 0;  // posted with wParam 0 or 1
    UINT get = 0;  // sent; answers what the last `set` gave
};

Marker MarkerOf(HWND syncWindow)
{
    // With no hidden check box, the first combo box found is kept; with neither, the marker's
    // window stays nullptr.
    Marker combo;
    for (HWND child : ChildrenOf(syncWindow)) {
        // Only direct children: grandchildren would belong to nested windows.
        if (GetParent(child) != syncWindow)
            continue;
        const std::wstring kind = ClassOf(child);
        // The style is masked for every child, but it only counts together with the Button class
        // check.
        const LONG type = GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK;
        if (_wcsicmp(kind.c_str(), L"Button") == 0 && !IsWindowVisible(child) &&
            (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX))
            return Marker{child, BM_SETCHECK, BM_GETCHECK};
        if (_wcsicmp(kind.c_str(), L"ComboBox") == 0 && combo.window == nullptr)
            combo = Marker{child, CB_SETEXTENDEDUI, CB_GETEXTENDEDUI};
    }
    return combo;
}

// 32-bit pixels (alpha dropped) of a w x h area drawn by `draw` into a fresh bitmap.
std::vector<DWORD> Pixels(int w, int h, const std::function<void(HDC)>& draw)
{
    // The result is empty when the DIB cannot be made, so callers see a size mismatch.
    std::vector<DWORD> pixels;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    // A negative height makes a top-down DIB, so pixel (x, y) sits at index y*w + x, in the same
    // order as the screen copy.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        draw(memory);
        // GDI may batch drawing; the flush puts draw's output into the bits before they are read.
        GdiFlush();
        const DWORD* first = static_cast<const DWORD*>(bits);
        pixels.assign(first, first + static_cast<size_t>(w) * static_cast<size_t>(h));
        // The top byte is masked off so that comparisons only use colour.
        for (DWORD& pixel : pixels)
            pixel &= 0xFFFFFF;
        SelectObject(memory, old);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

std::vector<DWORD> IconOn(HICON icon, int w, int h, COLORREF background)
{
    // Each call fills the background first, so blended or transparent icon pixels take on that
    // colour.
    return Pixels(w, h, [&](HDC dc) {
        HBRUSH brush = CreateSolidBrush(background);
        RECT all = {0, 0, w, h};
        FillRect(dc, &all, brush);
        DeleteObject(brush);
        DrawIconEx(dc, 0, 0, icon, 0, 0, 0, nullptr, DI_NORMAL);
    });
}

// Icon handles are the program's own, so the icon is told by what the screen shows: the
// standard icon whose every opaque pixel (the same over black and over white) is on screen.
unsigned RecognizeIcon(HWND iconStatic, bool* known)
{
    RECT rect;
    // Screen coordinates, which match the screen DC the pixels are copied from.
    GetWindowRect(iconStatic, &rect);
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    *known = false;
    if (w <= 0 || h <= 0)
        return 0;
    const std::vector<DWORD> shown = Pixels(w, h, [&](HDC dc) {
        HDC screen = GetDC(nullptr);
        BitBlt(dc, 0, 0, w, h, screen, rect.left, rect.top, SRCCOPY);
        ReleaseDC(nullptr, screen);
    });
    const struct {
        LPCWSTR id;
        unsigned style;
    } icons[] = {{IDI_WARNING, MB_ICONWARNING}, {IDI_QUESTION, MB_ICONQUESTION},
                 {IDI_ERROR, MB_ICONERROR}, {IDI_INFORMATION, MB_ICONINFORMATION}};
    for (const auto& candidate : icons) {
        HICON icon = LoadIconW(nullptr, candidate.id);
        const std::vector<DWORD> overBlack = IconOn(icon, w, h, RGB(0, 0, 0));
        const std::vector<DWORD> overWhite = IconOn(icon, w, h, RGB(255, 255, 255));
        if (overBlack.size() != shown.size() || overWhite.size() != shown.size())
            continue;
        size_t opaque = 0, matching = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            // A pixel that differs over black and over white is transparent or blended, so it is
            // not compared. For example, an icon with 600 opaque pixels needs all 600 to equal the
            // screen.
            if (overBlack[i] != overWhite[i])
                continue;
            ++opaque;
            if (overBlack[i] == shown[i])
                ++matching;
        }
        // Requiring opaque > 0 stops a drawing with no opaque pixels from matching. When no
        // candidate matches (for example, when the box is not painted yet), *known stays false and
        // 0 is returned.
        if (opaque > 0 && matching == opaque) {
            *known = true;
            return candidate.style;
        }
    }
    return 0;
}

}  // namespace

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // The explicit length means no terminator is counted or written.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size,
                        nullptr, nullptr);
    return result;
}

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

bool PollUntil(const std::function<bool()>& condition, DWORD timeoutMs)
{
    // The condition is checked before the deadline, so it is tested at least once even with a
    // timeout of 0.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
}

bool Settled(HWND window)
{
    // Visibility is checked again after the send, because the handler that was running may have
    // hidden the window.
    return window != nullptr && IsWindowVisible(window) && Send(window, WM_NULL, 0, 0) && IsWindowVisible(window);
}

HWND WaitForSettledWindow(const std::function<HWND()>& find, DWORD timeoutMs)
{
    HWND found = nullptr;
    // found holds each find() result; it is returned only once it has settled.
    if (!PollUntil([&] { return Settled(found = find()); }, timeoutMs))
        return nullptr;
    return found;
}

bool PollUntilSettled(const std::function<bool()>& condition, const std::function<HWND()>& window,
                      DWORD timeoutMs)
{
    if (!PollUntil(condition, timeoutMs))
        return false;
    // The result of this send is ignored; the return value depends only on the condition.
    if (HWND target = window())
        Send(target, WM_NULL, 0, 0);
    return true;
}

std::vector<HWND> TopLevelWindows(DWORD pid, bool visibleOnly)
{
    std::vector<HWND> windows;
    EnumState state = {pid, visibleOnly, &windows};
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&state));
    return windows;
}

DWORD ProcessOf(HWND window)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

std::wstring ClassOf(HWND window)
{
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

bool Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    DWORD_PTR answer = 0;
    // SMTO_ABORTIFHUNG returns at once when the system already considers the thread hung, instead
    // of waiting for the bound.
    if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendTimeoutMs, &answer) == 0)
        return false;
    if (result != nullptr)
        *result = static_cast<LRESULT>(answer);
    return true;
}

std::wstring TextOf(HWND window)
{
    LRESULT length = 0;
    // When the query fails or the length is 0, the result is empty. The buffer has one extra
    // element for the terminator, which copied does not count.
    if (window == nullptr || !Send(window, WM_GETTEXTLENGTH, 0, 0, &length) || length <= 0)
        return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    LRESULT copied = 0;
    if (!Send(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), &copied))
        return std::wstring();
    return std::wstring(buffer.data(), static_cast<size_t>(std::max<LRESULT>(0, copied)));
}

bool Sync(HWND syncWindow, DWORD timeoutMs)
{
    const Marker marker = MarkerOf(syncWindow);
    if (marker.window == nullptr) {
        // Nothing to mark with: at least the window's thread answers again.
        return Send(syncWindow, WM_NULL, 0, 0) || !IsWindow(syncWindow);
    }
    LRESULT state = 0;
    // If the query fails, Sync counts as done only when the marker window has gone.
    if (!Send(marker.window, marker.get, 0, 0, &state))
        return !IsWindow(marker.window);
    // The state is flipped so that the change seen can only come from this post. For example, if
    // the query answers 1, 0 is posted and polling waits for 0.
    const WPARAM next = state != 0 ? 0 : 1;
    if (!PostMessageW(marker.window, marker.set, next, 0))
        return !IsWindow(marker.window);
    return PollUntil([&] {
        // A destroyed marker means no later message can be waited for, so that counts as done.
        if (!IsWindow(marker.window))
            return true;
        LRESULT now = 0;
        // The values are compared as booleans, because a get query may answer any nonzero value
        // for a set state.
        return Send(marker.window, marker.get, 0, 0, &now) && (now != 0) == (next != 0);
    }, timeoutMs);
}

bool PostAndSync(HWND window, UINT message, WPARAM wParam, LPARAM lParam, HWND syncWindow,
                 DWORD timeoutMs)
{
    // If the post fails, nothing is synced.
    if (!PostMessageW(window, message, wParam, lParam))
        return false;
    return Sync(syncWindow, timeoutMs);
}

HWND FindOwnedMessageBox(HWND owner)
{
    if (owner == nullptr)
        return nullptr;
    // Any visible top-level window of the dialog class in the owner's process that the owner owns
    // counts; the first one listed is returned.
    for (HWND window : TopLevelWindows(ProcessOf(owner), true)) {
        if (window != owner && GetWindow(window, GW_OWNER) == owner && ClassOf(window) == L"#32770")
            return window;
    }
    return nullptr;
}

BoxContents ReadMessageBox(HWND box)
{
    BoxContents contents;
    contents.caption = TextOf(box);
    bool yes = false, no = false, ok = false, cancel = false;
    for (HWND child : ChildrenOf(box)) {
        const std::wstring kind = ClassOf(child);
        if (_wcsicmp(kind.c_str(), L"Button") == 0) {
            // Buttons are recognized by their IDs; combinations other than those below leave
            // buttons at 0.
            switch (GetDlgCtrlID(child)) {
            case IDYES: yes = true; break;
            case IDNO: no = true; break;
            case IDOK: ok = true; break;
            case IDCANCEL: cancel = true; break;
            default: break;
            }
        } else if (_wcsicmp(kind.c_str(), L"Static") == 0) {
            const LONG style = GetWindowLongW(child, GWL_STYLE);
            if ((style & SS_TYPEMASK) == SS_ICON) {
                LRESULT icon = 0;
                // The icon is recognized only when the static is visible and holds an icon;
                // otherwise icon stays 0 and iconKnown stays true.
                if (IsWindowVisible(child) && Send(child, STM_GETICON, 0, 0, &icon) && icon != 0)
                    contents.icon = RecognizeIcon(child, &contents.iconKnown);
            } else if (contents.text.empty()) {
                contents.text = TextOf(child);
            }
        }
    }
    if (yes && no)
        contents.buttons = cancel ? MB_YESNOCANCEL : MB_YESNO;
    else if (ok)
        contents.buttons = cancel ? MB_OKCANCEL : MB_OK;
    return contents;
}

ForeignWindow::ForeignWindow(const std::wstring& windowTitle) : title(windowTitle)
{
    // A manual-reset event, not yet signalled, which Run sets once it has tried to create the
    // window.
    created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = CreateThread(nullptr, 0, Run, this, 0, &threadId);
    if (thread != nullptr)
        WaitForSingleObject(created, 10000);
}

ForeignWindow::~ForeignWindow()
{
    if (thread != nullptr) {
        // WM_QUIT makes GetMessageW return 0 in Run, so Run destroys its window and returns.
        PostThreadMessageW(threadId, WM_QUIT, 0, 0);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    if (created != nullptr)
        CloseHandle(created);
}

DWORD WINAPI ForeignWindow::Run(void* param)
{
    ForeignWindow* self = static_cast<ForeignWindow*>(param);
    static const wchar_t kClass[] = L"NxScenarioForeignWindow";
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClass;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&windowClass);  // fails harmlessly when a previous window registered it
    self->window = CreateWindowExW(0, kClass, self->title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                   320, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (self->window != nullptr)
        SetForegroundWindow(self->window);
    // The event is set after window is assigned, so the waiting constructor sees the handle.
    SetEvent(self->created);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The window is destroyed here because only the thread that created a window can destroy it.
    if (self->window != nullptr)
        DestroyWindow(self->window);
    return 0;
}

}  // namespace wineauto
