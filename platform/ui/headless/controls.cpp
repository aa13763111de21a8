// Headless control classes: buttons (push, default, automatic check box, group box),
// statics, drop-down lists and the trackbar. Each keeps its state beside the window and
// talks to its parent by the platform's notifications. A disabled control takes no input
// (clicks, wheel); programs still change it through its messages.
#include "headless_internal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One list entry; `data` is the value that CB_SETITEMDATA stores and CB_GETITEMDATA returns.
struct ComboItem {
    std::u16string text;
    LONG_PTR data = 0;
};

// One record serves every control class, and each procedure reads only its own fields. A record is
// created on first touch and erased at WM_DESTROY.
struct ControlState {
    // button
    UINT check = BST_UNCHECKED;
    // combo box
    std::vector<ComboItem> items;
    // -1 means no selection. Inserts and deletes keep the value pointing at the same item or at
    // -1.
    int selection = -1;
    bool dropped = false;
    // trackbar
    LONG rangeMin = 0;
    LONG rangeMax = 100;
    LONG position = 0;
    LONG lineSize = 1;
    LONG pageSize = 20;
    std::vector<LONG> ticks;  // set by TBM_SETTIC, in the order set
};

// Lock order: a control's state lock may be held while the window manager's lock is taken
// (the trackbar measures its client area under it), never the other way round; no window
// procedure runs under either.
struct States {
    std::mutex lock;
    std::map<HWND, ControlState> byWindow;  // guarded by lock
};

States& TheStates()
{
    // The table is allocated once and never deleted, so it outlives static destruction.
    static States* states = new States;
    return *states;
}

// Runs `change` on the window's state under the lock and returns its result.
template <typename F>
auto WithState(HWND window, F change)
{
    States& s = TheStates();
    std::lock_guard<std::mutex> hold(s.lock);  // guards every control's state
    // byWindow[window] creates a default record the first time a window is touched, so no creation
    // step is needed. For example, TBM_GETPOS on a fresh trackbar returns 0.
    return change(s.byWindow[window]);
}

void Forget(HWND window)
{
    States& s = TheStates();
    std::lock_guard<std::mutex> hold(s.lock);  // guards every control's state
    // A message after WM_DESTROY would create a fresh default record again.
    s.byWindow.erase(window);
}

DWORD StyleOf(HWND window) { return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)); }

void Notify(HWND control, UINT code)
{
    // The command is packed as CWnd::OnCommand decodes it: id in the low word, code in the high
    // word, and the control's handle in lParam.
    SendMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code),
                 reinterpret_cast<LPARAM>(control));
}

void NotifyScroll(HWND control, UINT code, LONG position)
{
    DWORD style = StyleOf(control);
    // TBS_VERT picks WM_VSCROLL. The position travels in the high word, so only its low 16 bits
    // reach the parent.
    UINT message = (style & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
    SendMessageW(GetParent(control), message, MAKEWPARAM(code, position),
                 reinterpret_cast<LPARAM>(control));
}

// ---- buttons ------------------------------------------------------------------------

LRESULT CALLBACK ButtonProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
        Forget(window);
        return 0;
    case BM_GETCHECK:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.check); });
    case BM_SETCHECK:
        WithState(window, [&](ControlState& s) { return s.check = static_cast<UINT>(wParam); });
        return 0;
    case BM_SETSTYLE:
        // The low 16 bits of the style, where the button type and BS_ bits live, are replaced; the
        // WS_ bits in the high word are kept. The redraw flag in lParam is ignored.
        SetWindowLongPtrW(window, GWL_STYLE,
                          static_cast<LONG_PTR>((StyleOf(window) & ~static_cast<DWORD>(0xFFFF)) |
                                                (wParam & 0xFFFF)));
        return 0;
    case BM_CLICK: {
        // A click on a disabled or hidden button is dropped without a notification.
        if (!IsWindowEnabled(window) || !IsWindowVisible(window))
            return 0;
        DWORD type = StyleOf(window) & BS_TYPEMASK;
        if (type == BS_GROUPBOX)
            return 0;
        if (type == BS_AUTOCHECKBOX)
            WithState(window, [](ControlState& s) { return s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED; });
        Notify(window, BN_CLICKED);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// ---- statics ------------------------------------------------------------------------

LRESULT CALLBACK StaticProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // STM_SETICON is accepted and ignored, returning 0.
    if (message == STM_SETICON)
        return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- combo boxes --------------------------------------------------------------------

LRESULT ComboText(HWND window, WPARAM index, LPARAM buffer, bool lengthOnly)
{
    return WithState(window, [&](ControlState& s) -> LRESULT {
        // The index is unsigned, so -1 passed as a WPARAM is huge and fails here with CB_ERR.
        if (index >= s.items.size())
            return CB_ERR;
        const std::u16string& text = s.items[index].text;
        if (!lengthOnly) {
            WCHAR* out = reinterpret_cast<WCHAR*>(buffer);
            // The buffer must hold text.size() + 1 characters; CB_GETLBTEXTLEN gives the size to
            // allocate.
            std::copy(text.begin(), text.end(), out);
            out[text.size()] = 0;
        }
        return static_cast<LRESULT>(text.size());
    });
}

// The user turning the wheel over a closed list moves the selection one item per notch.
void ComboWheel(HWND window, WPARAM wParam)
{
    if (!IsWindowEnabled(window))
        return;
    // Integer division turns a delta of 120 into 1 notch, 240 into 2 and -120 into -1; a partial
    // delta below 120 gives 0 and is ignored.
    int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
    bool changed = WithState(window, [&](ControlState& s) {
        if (s.items.empty() || notches == 0)
            return false;
        int last = static_cast<int>(s.items.size()) - 1;
        // Wheel up moves toward the first item, and a list with no selection jumps to item 0. For
        // example, with 5 items, selection 3 and delta +240, the new selection is 1.
        int next = std::clamp(s.selection < 0 ? 0 : s.selection - notches, 0, last);
        if (next == s.selection)
            return false;
        s.selection = next;
        return true;
    });
    // The notification is sent after WithState returns, so no window procedure runs under the
    // state lock.
    if (changed)
        Notify(window, CBN_SELCHANGE);
}

void ComboDrop(HWND window, bool open)
{
    // Only a real change notifies; asking an open list to open sends nothing.
    bool changed = WithState(window, [&](ControlState& s) {
        if (s.dropped == open)
            return false;
        s.dropped = open;
        return true;
    });
    if (changed)
        Notify(window, open ? CBN_DROPDOWN : CBN_CLOSEUP);
}

LRESULT CALLBACK ComboProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
        Forget(window);
        return 0;
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            const WCHAR* text = reinterpret_cast<const WCHAR*>(lParam);
            // A null string is stored as an empty item.
            ComboItem item{text != nullptr ? std::u16string(text) : std::u16string(), 0};
            std::size_t at = s.items.size();
            // A negative index (e.g. -1) appends, an index equal to the count appends, and an
            // index past the count fails.
            if (message == CB_INSERTSTRING && static_cast<INT_PTR>(wParam) >= 0) {
                if (wParam > s.items.size())
                    return CB_ERR;
                at = wParam;
            }
            s.items.insert(s.items.begin() + static_cast<std::ptrdiff_t>(at), item);
            // The selection follows its item. For example, with selection 2, inserting at 1 makes
            // the selection 3.
            if (s.selection >= static_cast<int>(at))
                ++s.selection;
            return static_cast<LRESULT>(at);
        });
    case CB_DELETESTRING:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            if (wParam >= s.items.size())
                return CB_ERR;
            s.items.erase(s.items.begin() + static_cast<std::ptrdiff_t>(wParam));
            // Deleting the selected item clears the selection, and deleting an earlier item shifts
            // it down. The result is the remaining count.
            if (s.selection == static_cast<int>(wParam))
                s.selection = -1;
            else if (s.selection > static_cast<int>(wParam))
                --s.selection;
            return static_cast<LRESULT>(s.items.size());
        });
    case CB_RESETCONTENT:
        WithState(window, [](ControlState& s) { s.items.clear(); return s.selection = -1; });
        return 0;
    case CB_GETCOUNT:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.items.size()); });
    case CB_GETCURSEL:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.selection); });
    case CB_SETCURSEL:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            // Any out-of-range index, -1 included, clears the selection and returns CB_ERR.
            INT_PTR index = static_cast<INT_PTR>(wParam);
            if (index < 0 || index >= static_cast<INT_PTR>(s.items.size())) {
                s.selection = -1;
                return CB_ERR;
            }
            s.selection = static_cast<int>(index);
            return index;
        });
    case CB_GETLBTEXT:
        return ComboText(window, wParam, lParam, false);
    case CB_GETLBTEXTLEN:
        return ComboText(window, wParam, 0, true);
    case CB_GETITEMDATA:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            return wParam < s.items.size() ? s.items[wParam].data : CB_ERR;
        });
    case CB_SETITEMDATA:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            if (wParam >= s.items.size())
                return CB_ERR;
            s.items[wParam].data = lParam;
            return 0;
        });
    case CB_FINDSTRINGEXACT:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            // The whole text is compared exactly and the first match wins. wParam's start index is
            // not used, and lParam must not be null.
            const std::u16string wanted = reinterpret_cast<const WCHAR*>(lParam);
            for (std::size_t i = 0; i < s.items.size(); ++i)
                if (s.items[i].text == wanted)
                    return static_cast<LRESULT>(i);
            return CB_ERR;
        });
    case CB_SHOWDROPDOWN:
        ComboDrop(window, wParam != 0);
        // The result is TRUE whether or not the state changed.
        return TRUE;
    case CB_GETDROPPEDSTATE:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.dropped); });
    case WM_MOUSEWHEEL:
        ComboWheel(window, wParam);
        return 0;
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
        // A drop-down list's text is its selected item.
        std::u16string text = WithState(window, [](ControlState& s) {
            // The selection is always a valid index or -1, so it can index the items directly.
            return s.selection >= 0 ? s.items[static_cast<std::size_t>(s.selection)].text
                                    : std::u16string();
        });
        if (message == WM_GETTEXTLENGTH)
            return static_cast<LRESULT>(text.size());
        WCHAR* out = reinterpret_cast<WCHAR*>(lParam);
        if (out == nullptr || wParam == 0)
            return 0;
        // At most wParam - 1 characters are copied, leaving room for the terminator. For example,
        // "Medium" with wParam 4 gives "Med" and returns 3.
        std::size_t length = std::min<std::size_t>(text.size(), wParam - 1);
        std::copy_n(text.data(), length, out);
        out[length] = 0;
        return static_cast<LRESULT>(length);
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// ---- trackbar -----------------------------------------------------------------------

constexpr LONG kThumbWidth = 11;  // the thumb of a horizontal trackbar
constexpr LONG kChannelInset = 8;  // client margin left and right of the channel

RECT ChannelRect(HWND window)
{
    RECT client{};
    GetClientRect(window, &client);
    // The channel is always y 8..12. Its right edge is at least inset + thumb, so the travel is
    // never negative: a client 20 wide gives right 19, not 12.
    return RECT{kChannelInset, 8, std::max(kChannelInset + kThumbWidth, client.right - kChannelInset), 12};
}

// Client x of a position: the thumb's centre travels from one channel end to the other.
LONG PositionX(HWND window, const ControlState& s, LONG position)
{
    RECT channel = ChannelRect(window);
    // For example, a client 200 wide gives channel 8..192 and travel 173. With range 0..100,
    // position 50 gives 8 + 5 + 50*173/100 = 99.
    LONG travel = channel.right - channel.left - kThumbWidth;
    // A span of at least 1 avoids dividing by zero when min equals max.
    LONG span = std::max<LONG>(1, s.rangeMax - s.rangeMin);
    return channel.left + kThumbWidth / 2 + (position - s.rangeMin) * travel / span;
}

void TrackbarWheel(HWND window, WPARAM wParam)
{
    if (!IsWindowEnabled(window))
        return;
    int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
    LONG position = 0;
    bool changed = WithState(window, [&](ControlState& s) {
        // Wheel up lowers the position by lineSize per notch, within the range. For example,
        // position 40 with delta -240 becomes 42.
        LONG next = std::clamp<LONG>(s.position - notches * s.lineSize, s.rangeMin, s.rangeMax);
        position = next;
        if (next == s.position)
            return false;
        s.position = next;
        return true;
    });
    if (!changed)
        return;
    // The parent gets a line step and then TB_ENDTRACK, both carrying the new position, after the
    // lock is released.
    NotifyScroll(window, notches > 0 ? TB_LINEUP : TB_LINEDOWN, position);
    NotifyScroll(window, TB_ENDTRACK, position);
}

LRESULT CALLBACK TrackbarProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_DESTROY:
        Forget(window);
        return 0;
    case TBM_GETPOS:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.position); });
    case TBM_GETRANGEMIN:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.rangeMin); });
    case TBM_GETRANGEMAX:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.rangeMax); });
    case TBM_SETPOS:
        WithState(window, [&](ControlState& s) {
            // The upper bound is max(min, max), so an inverted range still meets std::clamp's rule
            // that lo <= hi, and the position pins to rangeMin.
            return s.position = std::clamp<LONG>(static_cast<LONG>(lParam), s.rangeMin, std::max(s.rangeMin, s.rangeMax));
        });
        return 0;
    case TBM_SETRANGE:
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
        WithState(window, [&](ControlState& s) {
            if (message == TBM_SETRANGE) {
                // TBM_SETRANGE packs min in the low word and max in the high word, each a signed
                // 16-bit value, so MAKELONG(-10, 10) gives -10..10.
                s.rangeMin = static_cast<SHORT>(LOWORD(lParam));
                s.rangeMax = static_cast<SHORT>(HIWORD(lParam));
            } else if (message == TBM_SETRANGEMIN) {
                s.rangeMin = static_cast<LONG>(lParam);
            } else {
                s.rangeMax = static_cast<LONG>(lParam);
            }
            // Every range change clamps the position again; ticks already set are not rechecked.
            return s.position = std::clamp<LONG>(s.position, s.rangeMin, std::max(s.rangeMin, s.rangeMax));
        });
        return 0;
    case TBM_CLEARTICS:
        WithState(window, [](ControlState& s) { s.ticks.clear(); return 0; });
        return 0;
    case TBM_SETTIC:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            LONG position = static_cast<LONG>(lParam);
            // A tick outside the range is refused; duplicates are kept.
            if (position < s.rangeMin || position > s.rangeMax)
                return FALSE;
            s.ticks.push_back(position);
            return TRUE;
        });
    case TBM_SETTICFREQ:
        WithState(window, [&](ControlState& s) {
            s.ticks.clear();
            // Ticks fall strictly between the ends, with a step of at least 1. For example, range
            // 0..100 with frequency 25 gives 25, 50 and 75.
            LONG step = std::max<LONG>(1, static_cast<LONG>(wParam));
            for (LONG p = s.rangeMin + step; p < s.rangeMax; p += step)
                s.ticks.push_back(p);
            return 0;
        });
        return 0;
    case TBM_GETTIC:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            return wParam < s.ticks.size() ? s.ticks[wParam] : -1;
        });
    case TBM_GETNUMTICS:
        if (StyleOf(window) & TBS_NOTICKS)
            return 0;
        // The count adds the two end ticks, which are not stored, so 0..100 with frequency 25
        // gives 5. TBS_NOTICKS gives 0.
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.ticks.size() + 2); });
    case TBM_GETTICPOS:
        return WithState(window, [&](ControlState& s) -> LRESULT {
            // PositionX measures the client area while the state lock is held, which the lock
            // order allows.
            return wParam < s.ticks.size() ? PositionX(window, s, s.ticks[wParam]) : -1;
        });
    case TBM_GETPTICS:
        return 0;  // the array stays inside the control here; TBM_GETTIC reads it
    case TBM_SETLINESIZE:
        // The setters return the previous value.
        return WithState(window, [&](ControlState& s) { LONG old = s.lineSize; s.lineSize = static_cast<LONG>(lParam); return static_cast<LRESULT>(old); });
    case TBM_GETLINESIZE:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.lineSize); });
    case TBM_SETPAGESIZE:
        return WithState(window, [&](ControlState& s) { LONG old = s.pageSize; s.pageSize = static_cast<LONG>(lParam); return static_cast<LRESULT>(old); });
    case TBM_GETPAGESIZE:
        return WithState(window, [](ControlState& s) { return static_cast<LRESULT>(s.pageSize); });
    case TBM_GETCHANNELRECT:
        if (lParam != 0)
            *reinterpret_cast<RECT*>(lParam) = ChannelRect(window);
        return 0;
    case TBM_GETTHUMBRECT:
        if (lParam != 0) {
            // The thumb is 11 pixels wide, centred on x, at y 2..20: x 99 gives 94..105.
            LONG x = WithState(window, [&](ControlState& s) { return PositionX(window, s, s.position); });
            *reinterpret_cast<RECT*>(lParam) = RECT{x - kThumbWidth / 2, 2, x - kThumbWidth / 2 + kThumbWidth, 20};
        }
        return 0;
    case WM_MOUSEWHEEL:
        TrackbarWheel(window, wParam);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void Register(LPCWSTR name, WNDPROC procedure)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = name;
    RegisterClassExW(&windowClass);
}

}  // namespace

void ui_headless::RegisterStandardClasses()
{
    // These class names are the ones that dialog templates give in className.
    Register(u"Button", ButtonProcedure);
    Register(u"Static", StaticProcedure);
    Register(u"ComboBox", ComboProcedure);
}

// The trackbar class is registered only when InitCommonControlsEx asks for bar classes.
void ui_headless::RegisterTrackbarClass() { Register(TRACKBAR_CLASSW, TrackbarProcedure); }
