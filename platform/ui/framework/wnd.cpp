// CCmdTarget message maps and CWnd: window objects by handle and their handlers.
#include "ui_backend.h"

#include <map>
#include <memory>

namespace {

// Window objects by handle, GUI thread only. Permanent ones are attached by their owners;
// temporary ones are made by FromHandle and dropped when their window is gone.
std::map<HWND, CWnd*>& PermanentMap()
{
    // The map is allocated once and never deleted, so it is not destroyed at exit and CWnd
    // destructors that run late can still Detach against it.
    static std::map<HWND, CWnd*>* map = new std::map<HWND, CWnd*>;
    return *map;
}

std::map<HWND, std::unique_ptr<CWnd>>& TemporaryMap()
{
    // The temporary map owns its CWnd objects, so erasing an entry deletes the object.
    static std::map<HWND, std::unique_ptr<CWnd>>* map = new std::map<HWND, std::unique_ptr<CWnd>>;
    return *map;
}

void DropDeadTemporaries()
{
    auto& map = TemporaryMap();
    for (auto it = map.begin(); it != map.end();) {
        if (!::IsWindow(it->first)) {
            // m_hWnd is cleared before the erase deletes the object, so ~CWnd sees no handle and
            // skips Detach.
            it->second->m_hWnd = nullptr;
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// Permanent objects belong to their owners, so they are only unbound here, not deleted; their
// m_hWnd becomes null, and a later Attach can bind them again.
void AfxDropDeadWindows()
{
    DropDeadTemporaries();
    auto& map = PermanentMap();
    for (auto it = map.begin(); it != map.end();) {
        if (!::IsWindow(it->first)) {
            it->second->m_hWnd = nullptr;
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

// One entry covers the inclusive id range firstId..lastId for one notification code, and only the
// command member is set.
AFX_MSGMAP_ENTRY AfxCommandEntry(UINT code, UINT firstId, UINT lastId, void (CCmdTarget::*handler)())
{
    return AFX_MSGMAP_ENTRY{WM_COMMAND, code, firstId, lastId, AfxSig::Command, handler, nullptr, nullptr, nullptr};
}

AFX_MSGMAP_ENTRY AfxTimerEntry(void (CWnd::*handler)(UINT_PTR))
{
    return AFX_MSGMAP_ENTRY{WM_TIMER, 0, 0, 0, AfxSig::Timer, nullptr, handler, nullptr, nullptr};
}

AFX_MSGMAP_ENTRY AfxScrollEntry(UINT message, void (CWnd::*handler)(UINT, UINT, CScrollBar*))
{
    // WM_HSCROLL gives the HScroll signature and every other message gives VScroll; the message
    // itself is kept for FindEntry to match.
    return AFX_MSGMAP_ENTRY{message, 0, 0, 0, message == WM_HSCROLL ? AfxSig::HScroll : AfxSig::VScroll,
                            nullptr, nullptr, handler, nullptr};
}

AFX_MSGMAP_ENTRY AfxNotifyEntry(UINT code, UINT id, void (CCmdTarget::*handler)(NMHDR*, LRESULT*))
{
    // A notify entry matches one control id, because firstId and lastId are both `id`.
    return AFX_MSGMAP_ENTRY{WM_NOTIFY, code, id, id, AfxSig::Notify, nullptr, nullptr, nullptr, handler};
}

AFX_MSGMAP_ENTRY AfxEndEntry()
{
    // The End entry closes each entries array, and FindEntry's inner loop stops at it.
    return AFX_MSGMAP_ENTRY{0, 0, 0, 0, AfxSig::End, nullptr, nullptr, nullptr, nullptr};
}

// ---- CCmdTarget ---------------------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    // The root map holds only the terminator and has no base, so every chain of maps ends here.
    static const AFX_MSGMAP_ENTRY entries[] = {AfxEndEntry()};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// The most derived class's entry wins; a class's earlier entry before its later ones.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const
{
    // The search runs from the most derived class's map up through baseMap until a map has no base
    // function.
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr; map = map->baseMap ? map->baseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->entries; e->signature != AfxSig::End; ++e) {
            if (e->message != message)
                continue;
            // Only WM_COMMAND and WM_NOTIFY filter by code and id; other messages match on the
            // message alone. For example, a BN_CLICKED entry for 100..105 matches id 103 but not
            // 106.
            if ((message == WM_COMMAND || message == WM_NOTIFY) &&
                (e->code != code || id < e->firstId || id > e->lastId))
                continue;
            return e;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT id, UINT code)
{
    const AFX_MSGMAP_ENTRY* entry = FindEntry(WM_COMMAND, code, id);
    if (entry == nullptr)
        return FALSE;
    (this->*entry->command)();
    return TRUE;
}

// ---- CWnd ---------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd()
{
    if (m_hWnd != nullptr)
        Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND window)
{
    auto found = PermanentMap().find(window);
    return found != PermanentMap().end() ? found->second : nullptr;
}

CWnd* CWnd::FromHandle(HWND window)
{
    if (window == nullptr)
        return nullptr;
    // An attached object always wins over a temporary one for the same handle.
    if (CWnd* permanent = FromHandlePermanent(window))
        return permanent;
    DropDeadTemporaries();
    // operator[] inserts an empty pointer the first time a handle is seen, and it is filled below,
    // so repeated calls for the same handle return the same object.
    auto& temporary = TemporaryMap()[window];
    if (!temporary) {
        temporary = std::make_unique<CWnd>();
        temporary->m_hWnd = window;
    }
    return temporary.get();
}

BOOL CWnd::Attach(HWND window)
{
    // The call fails for a null handle or an object that is already bound. Another object attached
    // to the same handle would overwrite the map entry.
    if (window == nullptr || m_hWnd != nullptr)
        return FALSE;
    m_hWnd = window;
    PermanentMap()[window] = this;
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND window = m_hWnd;
    auto found = PermanentMap().find(window);
    // The entry is erased only if it still points to this object, so another object's later
    // binding of the same handle survives.
    if (found != PermanentMap().end() && found->second == this)
        PermanentMap().erase(found);
    m_hWnd = nullptr;
    return window;
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }

void CWnd::GetWindowText(CString& text) const
{
    int length = ::GetWindowTextLengthW(m_hWnd);
    // One extra character leaves room for the terminator, and ReleaseBuffer uses the count
    // actually copied.
    WCHAR* buffer = text.GetBuffer(length + 1);
    int got = ::GetWindowTextW(m_hWnd, buffer, length + 1);
    text.ReleaseBuffer(got);
}

// RECT's left/top and right/bottom fields are laid out as two POINTs, so the two calls convert
// both corners.
void CWnd::ScreenToClient(LPRECT rect) const
{
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&rect->left));
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&rect->right));
}

void CWnd::ClientToScreen(LPRECT rect) const
{
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&rect->left));
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&rect->right));
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags)
{
    DWORD style = GetStyle();
    // If removing bits that are clear and adding bits that are set leaves the style unchanged, the
    // call returns FALSE and no SetWindowPos is sent.
    DWORD changed = (style & ~remove) | add;
    if (changed == style)
        return FALSE;
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(changed));
    // The caller's flags are added to a no-move, no-size, no-z-order call, so frame changes take
    // effect without moving the window.
    if (flags != 0)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}

HICON CWnd::SetIcon(HICON icon, BOOL big)
{
    return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

int CWnd::MessageBox(const WCHAR* text, const WCHAR* caption, UINT type)
{
    CString title;
    // The caption falls back to the string-table title and then to the app name. `title` must
    // outlive the ShowMessageBox call, because `caption` points into it.
    if (caption == nullptr) {
        if (!title.LoadString(AFX_IDS_APP_TITLE) && AfxGetApp() != nullptr && AfxGetApp()->m_pszAppName != nullptr)
            title = AfxGetApp()->m_pszAppName;
        caption = title;
    }
    return ui_backend::ShowMessageBox(m_hWnd, text, caption, type);
}

BOOL CWnd::DestroyWindow()
{
    HWND window = m_hWnd;
    if (window == nullptr)
        return FALSE;
    // The object is unbound before the handle is destroyed, so it no longer maps to the window
    // during destruction.
    Detach();
    return ::DestroyWindow(window);
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// The base handlers only call Default, which does nothing and returns 0.
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnHScroll(UINT, UINT, CScrollBar*) { Default(); }
void CWnd::OnVScroll(UINT, UINT, CScrollBar*) { Default(); }

// Dialogs leave unhandled messages to the dialog manager: nothing to do here.
LRESULT CWnd::Default() { return 0; }

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM)
{
    // WM_COMMAND carries the control id in its low word and the notification code in its high
    // word.
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    *result = 0;
    if (message == WM_COMMAND)
        return OnCommand(wParam, lParam);
    if (message == WM_NOTIFY) {
        NMHDR* header = reinterpret_cast<NMHDR*>(lParam);
        const AFX_MSGMAP_ENTRY* entry = FindEntry(WM_NOTIFY, header->code, static_cast<UINT>(header->idFrom));
        if (entry == nullptr)
            return FALSE;
        (this->*entry->notify)(header, result);
        return TRUE;
    }
    const AFX_MSGMAP_ENTRY* entry = FindEntry(message, 0, 0);
    if (entry == nullptr)
        return FALSE;
    // For scrolls, the low word of wParam is the code, the high word is the position, and lParam
    // is the scroll bar's handle, mapped through FromHandle (null stays null).
    switch (entry->signature) {
    case AfxSig::Timer:
        (this->*entry->timer)(static_cast<UINT_PTR>(wParam));
        return TRUE;
    case AfxSig::HScroll:
    case AfxSig::VScroll:
        (this->*entry->scroll)(LOWORD(wParam), HIWORD(wParam),
                               FromHandle(reinterpret_cast<HWND>(lParam)));
        return TRUE;
    default:
        return FALSE;
    }
}
