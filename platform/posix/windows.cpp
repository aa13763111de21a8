// The window manager of the POSIX Win32 subset: windows, their state and geometry, the
// process's one message queue, timers on a virtual clock, focus, foreground and Z order.
#include "objects.h"
#include "user32_test.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

// Holds one window's state. The object stays in the manager's list after destruction until Reset,
// so a stale HWND still points at valid memory and the checks read alive as false.
struct HWND__ {
    std::u16string className;
    WNDPROC procedure = nullptr;
    std::u16string text;
    unsigned textSets = 0;  // WM_SETTEXT handled, for tests that look for needless redraws
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HWND parent = nullptr;  // child windows
    HWND owner = nullptr;   // top-level windows
    RECT rect{};            // parent's client coordinates (child) or screen (top-level)
    // Kept in creation order. GetDlgItem and GW_CHILD read it, and MarkDestroyed removes a child
    // from its parent's list.
    std::vector<HWND> children;
    LONG_PTR userData = 0;
    HICON bigIcon = nullptr;    // WM_SETICON
    HICON smallIcon = nullptr;
    // MarkDestroyed clears it. Every API entry point checks it through Alive before it touches the
    // window.
    bool alive = true;
};

namespace {

// A timer on the virtual clock: due is an absolute time in the milliseconds of Manager::now, and
// TakeMessage rearms it by period after each firing.
struct Timer {
    HWND window;
    UINT_PTR id;
    UINT period;
    std::uint64_t due;
};

// Lock order: this lock is the innermost one. Controls of the headless dialog backend may
// hold their own state lock while they take it; nothing is called out with it held.
struct Manager {
    std::mutex lock;
    // Notified whenever a message, quit request, timer, visibility or text may have changed.
    // GetMessageW and WaitIdle wait on it, so any path that makes a message deliverable must
    // notify it.
    std::condition_variable changed;
    // Everything below is guarded by lock.
    std::vector<std::unique_ptr<HWND__>> windows;  // every window made since the last Reset
    std::vector<HWND> topLevel;                     // Z order, top first
    std::map<std::u16string, WNDPROC> classes;      // by upper-case ASCII name
    std::deque<MSG> queue;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    // Virtual milliseconds. Only AdvanceTime moves it forward, so timers never fire on real time.
    std::uint64_t now = 0;
    int waiting = 0;  // threads blocked in GetMessageW
    HWND focus = nullptr;
    HWND foreground = nullptr;
    // Zero means no override, and GetUserDefaultUILanguage then reads the environment.
    LANGID language = 0;
};

Manager& TheManager()
{
    static Manager* manager = new Manager;  // never destroyed: windows may outlive statics
    return *manager;
}

// Folds ASCII letters only, so class lookup ignores ASCII case while other characters must match
// exactly.
std::u16string Upper(const std::u16string& name)
{
    std::u16string result = name;
    for (auto& c : result)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return result;
}

// Gives registration and lookup one key for both forms: an integer atom becomes "#" plus its
// decimal value (atom 5 gives u"#5"), and a string becomes its upper-case form.
std::u16string ClassKey(LPCWSTR name)
{
    if (name == nullptr)
        return std::u16string();
    if (IS_INTRESOURCE(name))  // an atom: "#32770" style names
        return u"#" + nxplat::Utf8ToUtf16(std::to_string(reinterpret_cast<ULONG_PTR>(name)));
    return Upper(name);
}

// With the lock held.
bool Alive(Manager& m, HWND window)
{
    // Scans every window made since the last Reset, comparing pointers, so a pointer freed by
    // Reset or never made here reads as dead instead of being dereferenced.
    if (window == nullptr)
        return false;
    for (auto& w : m.windows)
        if (w.get() == window)
            return w->alive;
    return false;
}

// The same test TakeMessage uses to deliver WM_TIMER. WaitIdle calls it so that a due timer means
// the message loop still has work.
bool IsTimerDue(const Manager& m)
{
    for (const Timer& t : m.timers)
        if (t.due <= m.now)
            return true;
    return false;
}

// Borders around the client area: a caption and a frame for top-level dialogs, an edge
// for children that ask for one.
RECT Insets(const HWND__& w)
{
    // Worked example for a top-level window: 200x100 with WS_CAPTION gives a frame of 3 and a
    // caption of 19, so GetClientRect reports 194x75.
    if (w.style & WS_CHILD) {
        LONG edge = (w.exStyle & WS_EX_CLIENTEDGE) ? 2 : (w.exStyle & WS_EX_STATICEDGE) ? 1 : 0;
        return RECT{edge, edge, edge, edge};
    }
    LONG frame = (w.style & (WS_CAPTION | WS_BORDER | WS_DLGFRAME)) || (w.exStyle & WS_EX_DLGMODALFRAME) ? 3 : 0;
    // A caption counts only when every bit of WS_CAPTION is set, so WS_BORDER alone adds the frame
    // but no caption.
    LONG caption = (w.style & WS_CAPTION) == WS_CAPTION ? 19 : 0;
    return RECT{frame, frame + caption, frame, frame};
}

// Screen position of the client area's origin. With the lock held.
POINT ClientOrigin(const HWND__& w)
{
    // Recurses through the parent chain, adding each parent's client origin, because a child's
    // rect is relative to its parent's client area.
    RECT insets = Insets(w);
    POINT origin{w.rect.left + insets.left, w.rect.top + insets.top};
    if ((w.style & WS_CHILD) && w.parent != nullptr) {
        POINT parent = ClientOrigin(*w.parent);
        origin.x += parent.x;
        origin.y += parent.y;
    }
    return origin;
}

// Climbs parent links only while WS_CHILD is set. An owned top-level window stops the climb, so an
// owner is never treated as a parent.
HWND TopLevelOf(HWND window)
{
    while (window != nullptr && (window->style & WS_CHILD) && window->parent != nullptr)
        window = window->parent;
    return window;
}

void MarkDestroyed(Manager& m, HWND window)
{
    // Clears everything that refers to the window: its Z order slot, its timers, its queued
    // messages and its entry in the parent's child list. After this no message for it can be
    // delivered.
    window->alive = false;
    m.topLevel.erase(std::remove(m.topLevel.begin(), m.topLevel.end(), window), m.topLevel.end());
    m.timers.erase(std::remove_if(m.timers.begin(), m.timers.end(),
                                  [&](const Timer& t) { return t.window == window; }),
                   m.timers.end());
    m.queue.erase(std::remove_if(m.queue.begin(), m.queue.end(),
                                 [&](const MSG& msg) { return msg.hwnd == window; }),
                  m.queue.end());
    if (window->parent != nullptr) {
        auto& siblings = window->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    }
    // Focus is dropped both when the window itself had it and when the window is the top-level
    // ancestor of the focused control.
    if (m.focus != nullptr && (m.focus == window || TopLevelOf(m.focus) == window))
        m.focus = nullptr;
    // Foreground passes to whatever is now first in the Z order, or to none when no top-level
    // window remains.
    if (m.foreground == window)
        m.foreground = m.topLevel.empty() ? nullptr : m.topLevel.front();
}

// The locale that names the language of messages, as gettext reads it: LC_ALL, else
// LC_MESSAGES, else LANG; the first entry of LANGUAGE goes first unless that locale is
// "C" or "POSIX" (which keep a program's own texts).
std::string MessagesLocale()
{
    // The first variable that is set and not empty wins. An empty LC_ALL therefore falls through
    // to LC_MESSAGES.
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != 0) {
            locale = value;
            break;
        }
    }
    // Strips codeset and modifier before the "C"/"POSIX" test, so "C.UTF-8" also counts as no
    // language.
    const std::string language = locale.substr(0, locale.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX")
        return std::string();
    const char* list = std::getenv("LANGUAGE");
    // Example: LANG=de_DE.UTF-8 with LANGUAGE=fr:en returns "fr". A LANGUAGE value that starts
    // with ':' is ignored.
    if (list != nullptr && *list != 0 && *list != ':')
        return std::string(list).substr(0, std::string(list).find(':'));
    return locale;
}

// The user's interface language from a locale name "ll[_CC][.codeset][@modifier]": the
// language's Windows LANGID with the country's sublanguage where Windows has one, else the
// language's default one; English (United States) for "C", unknown languages and nothing.
LANGID LanguageFromEnvironment()
{
    // Example: LC_ALL=en_GB.UTF-8 gives name "en_GB", language "en", sublanguage 2, so the result
    // is (2 << 10) | 0x09 = 0x0809. With "fr" alone the result is (1 << 10) | 0x0c = 0x040c.
    const std::string locale = MessagesLocale();
    const std::string name = locale.substr(0, locale.find_first_of(".@"));
    const std::string language = name.substr(0, name.find('_'));
    struct Primary {
        const char* iso;
        WORD primary;
    };
    static const Primary primaries[] = {
        {"en", 0x09}, {"ja", 0x11}, {"de", 0x07}, {"es", 0x0a}, {"fr", 0x0c},
        {"it", 0x10}, {"nl", 0x13}, {"pt", 0x16},
    };
    // Countries whose variant has its own sublanguage (Windows numbering); every other
    // country gets the language's default sublanguage (1).
    struct Variant {
        const char* name;
        WORD sublanguage;
    };
    static const Variant variants[] = {
        {"en_GB", 2}, {"en_AU", 3}, {"en_CA", 4}, {"en_NZ", 5}, {"en_IE", 6},
        {"de_CH", 2}, {"de_AT", 3}, {"de_LU", 4}, {"de_LI", 5},
        {"es_ES", 3}, {"es_MX", 2}, {"es_AR", 11}, {"es_CO", 9}, {"es_CL", 13},
        {"fr_BE", 2}, {"fr_CA", 3}, {"fr_CH", 4}, {"fr_LU", 5},
        {"it_CH", 2}, {"nl_BE", 2}, {"pt_PT", 2},
    };
    for (const Primary& p : primaries) {
        if (language != p.iso)
            continue;
        WORD sublanguage = 1;
        for (const Variant& v : variants)
            if (name == v.name)
                sublanguage = v.sublanguage;
        // The sublanguage goes in the high six bits and the primary language in the low ten, as in
        // a Windows LANGID.
        return static_cast<LANGID>((sublanguage << 10) | p.primary);
    }
    return 0x0409;
}

}  // namespace

// ---- classes and windows ------------------------------------------------------------

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* windowClass)
{
    // Only the class name and procedure are stored. Registering the same name again replaces the
    // procedure for windows created later but leaves existing windows on the old one.
    if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr)
        return 0;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the class table
    m.classes[ClassKey(windowClass->lpszClassName)] = windowClass->lpfnWndProc;
    return 1;
}

// The window is fully linked in under the lock, and WM_CREATE is sent only after the lock is
// released, so the procedure can call back into these APIs while the window is already visible to
// them.
HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR text, DWORD style, int x,
                            int y, int width, int height, HWND parent, HMENU menuOrId,
                            HINSTANCE, LPVOID parameter)
{
    Manager& m = TheManager();
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window list and classes
        auto found = m.classes.find(ClassKey(className));
        // A child needs a live parent. A top-level window may name a dead or missing owner, which
        // is simply dropped.
        if (found == m.classes.end() || ((style & WS_CHILD) && !Alive(m, parent))) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        m.windows.push_back(std::make_unique<HWND__>());
        window = m.windows.back().get();
        // Atom names are stored in their "#n" form. String names keep the caller's case, and
        // GetClassNameW reports that case.
        window->className = IS_INTRESOURCE(className) ? ClassKey(className) : std::u16string(className);
        window->procedure = found->second;
        window->text = text != nullptr ? std::u16string(text) : std::u16string();
        window->style = style;
        window->exStyle = exStyle;
        window->rect = RECT{x, y, x + width, y + height};
        if (style & WS_CHILD) {
            window->parent = parent;
            window->id = static_cast<int>(reinterpret_cast<INT_PTR>(menuOrId));
            parent->children.push_back(window);
        } else {
            // Ownership always goes to the top-level ancestor, so a control passed as parent makes
            // its dialog the owner.
            window->owner = Alive(m, parent) ? TopLevelOf(parent) : nullptr;
            // A new top-level window enters at the top of the Z order but does not become
            // foreground or take focus.
            m.topLevel.insert(m.topLevel.begin(), window);
        }
    }
    // A procedure that answers WM_CREATE with -1 cancels creation. The window is destroyed, with
    // WM_DESTROY sent, and the caller gets null.
    if (SendMessageW(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(parameter)) == -1) {
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

// Destroys owned windows first, then sends WM_DESTROY while the window is still alive, then
// destroys children, and only then marks it dead. The lock is released around each SendMessageW
// and each recursive call, because procedures may reenter these APIs and the mutex is not
// recursive.
BOOL WINAPI DestroyWindow(HWND window)
{
    Manager& m = TheManager();
    std::vector<HWND> dependants;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window list
        // A second call, including one from a procedure's WM_DESTROY reentering, returns FALSE
        // here, so each window is torn down once.
        if (!Alive(m, window))
            return FALSE;
        for (auto& w : m.windows)
            if (w->alive && w->owner == window)
                dependants.push_back(w.get());
    }
    for (HWND owned : dependants)
        DestroyWindow(owned);
    SendMessageW(window, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window's children
        // Copied because each child's destruction erases it from this vector while the loop runs.
        children = window->children;
    }
    for (HWND child : children)
        DestroyWindow(child);
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window list, queue and timers
    MarkDestroyed(m, window);
    m.changed.notify_all();
    return TRUE;
}

BOOL WINAPI IsWindow(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window list
    return Alive(m, window) ? TRUE : FALSE;
}

HWND WINAPI GetParent(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's links
    if (!Alive(m, window))
        return nullptr;
    // Children report their parent and top-level windows report their owner, which is null when
    // unowned.
    return (window->style & WS_CHILD) ? window->parent : window->owner;
}

HWND WINAPI GetWindow(HWND window, UINT relation)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's links
    if (!Alive(m, window))
        return nullptr;
    if (relation == GW_OWNER)
        return window->owner;
    if (relation == GW_CHILD)
        return window->children.empty() ? nullptr : window->children.front();
    if (relation == GW_HWNDNEXT) {
        // The next sibling: in creation order among a parent's children, in Z order among
        // the top-level windows.
        const std::vector<HWND>& siblings = window->parent != nullptr ? window->parent->children : m.topLevel;
        auto at = std::find(siblings.begin(), siblings.end(), window);
        // The last sibling, or a window missing from the list, yields null.
        return at != siblings.end() && at + 1 != siblings.end() ? *(at + 1) : nullptr;
    }
    return nullptr;
}

HWND WINAPI GetDlgItem(HWND dialog, int id)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the dialog's children
    if (!Alive(m, dialog))
        return nullptr;
    // Searches only direct children and returns the first with the id, in creation order, so
    // duplicate ids resolve to the earliest child.
    for (HWND child : dialog->children)
        if (child->id == id)
            return child;
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's id
    return Alive(m, window) ? window->id : 0;
}

int WINAPI GetClassNameW(HWND window, LPWSTR name, int size)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's class
    if (!Alive(m, window) || name == nullptr || size <= 0)
        return 0;
    // Truncates to fit the terminator. Example: "Button" with size 4 copies "But" and returns 3,
    // and size 1 yields an empty string and 0.
    int length = std::min<int>(static_cast<int>(window->className.size()), size - 1);
    std::copy_n(window->className.data(), length, name);
    name[length] = 0;
    return length;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND window, int index)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's fields
    if (!Alive(m, window))
        return 0;
    // Only these four indexes are stored. Any other index reads as 0 and is ignored on write,
    // returning 0.
    switch (index) {
    case GWL_STYLE: return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(window->exStyle);
    case GWLP_ID: return window->id;
    case GWLP_USERDATA: return window->userData;
    default: return 0;
    }
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND window, int index, LONG_PTR value)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's fields
    if (!Alive(m, window))
        return 0;
    LONG_PTR previous = 0;
    switch (index) {
    // Setting the style goes straight into the field, so no message is sent and visibility and
    // enabled state change at once.
    case GWL_STYLE: previous = window->style; window->style = static_cast<DWORD>(value); break;
    case GWL_EXSTYLE: previous = window->exStyle; window->exStyle = static_cast<DWORD>(value); break;
    case GWLP_ID: previous = window->id; window->id = static_cast<int>(value); break;
    case GWLP_USERDATA: previous = window->userData; window->userData = value; break;
    default: break;
    }
    return previous;
}

BOOL WINAPI SetWindowTextW(HWND window, LPCWSTR text)
{
    // The text is stored only by the window's procedure answering WM_SETTEXT, normally through
    // DefWindowProcW. The result is the procedure's answer.
    if (!IsWindow(window))
        return FALSE;
    return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND window, LPWSTR text, int size)
{
    if (text == nullptr || size <= 0 || !IsWindow(window))
        return 0;
    // Ensures an empty string if the procedure does not handle WM_GETTEXT.
    text[0] = 0;
    return static_cast<int>(SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(size),
                                         reinterpret_cast<LPARAM>(text)));
}

int WINAPI GetWindowTextLengthW(HWND window)
{
    return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

BOOL WINAPI ShowWindow(HWND window, int command)
{
    Manager& m = TheManager();
    bool was = false;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window's style
        if (!Alive(m, window))
            return FALSE;
        was = (window->style & WS_VISIBLE) != 0;
        // Any command other than SW_HIDE shows the window. The return value is the previous
        // visibility, not success.
        if (command == SW_HIDE)
            window->style &= ~static_cast<DWORD>(WS_VISIBLE);
        else
            window->style |= WS_VISIBLE;
        m.changed.notify_all();
    }
    return was ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the windows' styles
    if (!Alive(m, window))
        return FALSE;
    // Walks up through WS_CHILD parents only, so a hidden parent hides its controls, while an
    // owner's visibility has no effect.
    for (HWND w = window; w != nullptr; w = (w->style & WS_CHILD) ? w->parent : nullptr)
        if (!(w->style & WS_VISIBLE))
            return FALSE;
    return TRUE;
}

BOOL WINAPI EnableWindow(HWND window, BOOL enable)
{
    Manager& m = TheManager();
    bool wasDisabled = false;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window's style
        if (!Alive(m, window))
            return FALSE;
        wasDisabled = (window->style & WS_DISABLED) != 0;
        if (enable)
            window->style &= ~static_cast<DWORD>(WS_DISABLED);
        else
            window->style |= WS_DISABLED;
        // A disabled window cannot keep focus. Other windows' focus is untouched.
        if (!enable && m.focus == window)
            m.focus = nullptr;
    }
    // WM_ENABLE goes out only when the state actually flips: disabled becoming enabled, or enabled
    // becoming disabled.
    if (wasDisabled == (enable != FALSE))
        SendMessageW(window, WM_ENABLE, enable, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's style
    return Alive(m, window) && !(window->style & WS_DISABLED) ? TRUE : FALSE;
}

HWND WINAPI SetFocus(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the focus
    HWND previous = m.focus;
    // Null clears the focus. A dead or disabled target leaves focus unchanged, yet the previous
    // focus is still returned.
    if (window == nullptr || (Alive(m, window) && !(window->style & WS_DISABLED)))
        m.focus = window;
    return previous;
}

HWND WINAPI GetFocus()
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the focus
    return m.focus;
}

BOOL WINAPI BringWindowToTop(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the Z order
    // A control raises its top-level window. Children have no Z order of their own.
    HWND top = TopLevelOf(window);
    if (!Alive(m, top))
        return FALSE;
    m.topLevel.erase(std::remove(m.topLevel.begin(), m.topLevel.end(), top), m.topLevel.end());
    m.topLevel.insert(m.topLevel.begin(), top);
    return TRUE;
}

BOOL WINAPI SetForegroundWindow(HWND window)
{
    if (!BringWindowToTop(window))
        return FALSE;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the foreground and focus
    m.foreground = TopLevelOf(window);
    // Keeps focus on a control that already sits inside the new foreground window. Otherwise focus
    // moves to the top-level window itself.
    if (m.focus == nullptr || TopLevelOf(m.focus) != m.foreground)
        m.focus = m.foreground;
    m.changed.notify_all();
    return TRUE;
}

HWND WINAPI GetForegroundWindow()
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the foreground
    // The stored foreground may be stale after Reset, so it is checked again before it is
    // returned.
    return Alive(m, m.foreground) ? m.foreground : nullptr;
}

BOOL WINAPI EnumWindows(WNDENUMPROC callback, LPARAM parameter)
{
    Manager& m = TheManager();
    std::vector<HWND> snapshot;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the Z order
        // Iterates a copy so callbacks may create, destroy or reorder windows. Windows destroyed
        // during the walk are skipped by IsWindow.
        snapshot = m.topLevel;
    }
    for (HWND window : snapshot)
        if (IsWindow(window) && !callback(window, parameter))
            break;
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND window, LPRECT rect)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the geometry
    if (!Alive(m, window) || rect == nullptr)
        return FALSE;
    *rect = window->rect;
    // A child's rect is stored relative to its parent's client area and is shifted to screen
    // coordinates here.
    if ((window->style & WS_CHILD) && window->parent != nullptr) {
        POINT origin = ClientOrigin(*window->parent);
        rect->left += origin.x;
        rect->right += origin.x;
        rect->top += origin.y;
        rect->bottom += origin.y;
    }
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND window, LPRECT rect)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the geometry
    if (!Alive(m, window) || rect == nullptr)
        return FALSE;
    RECT insets = Insets(*window);
    rect->left = 0;
    rect->top = 0;
    // Clamped so that a window smaller than its borders reports an empty client area rather than a
    // negative one.
    rect->right = std::max<LONG>(0, window->rect.right - window->rect.left - insets.left - insets.right);
    rect->bottom = std::max<LONG>(0, window->rect.bottom - window->rect.top - insets.top - insets.bottom);
    return TRUE;
}

// The insert-after window and every flag except SWP_NOSIZE and SWP_NOMOVE are ignored, and no
// messages are sent.
BOOL WINAPI SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the geometry
    if (!Alive(m, window))
        return FALSE;
    RECT& r = window->rect;
    // The size is applied before the move, and the move keeps the new size. Example: rect
    // (10,10,50,50) with x=0, y=0, 100x20 becomes (0,0,100,20).
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + width;
        r.bottom = r.top + height;
    }
    if (!(flags & SWP_NOMOVE)) {
        LONG w = r.right - r.left;
        LONG h = r.bottom - r.top;
        r = RECT{x, y, x + w, y + h};
    }
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND window, int x, int y, int width, int height, BOOL)
{
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER);
}

BOOL WINAPI ScreenToClient(HWND window, LPPOINT point)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the geometry
    if (!Alive(m, window) || point == nullptr)
        return FALSE;
    POINT origin = ClientOrigin(*window);
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND window, LPPOINT point)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the geometry
    if (!Alive(m, window) || point == nullptr)
        return FALSE;
    POINT origin = ClientOrigin(*window);
    point->x += origin.x;
    point->y += origin.y;
    return TRUE;
}

// The offset is the from window's client origin minus the to window's client origin, and a null
// side counts as the screen. Example: origins (10,20) and (15,5) give delta (-5,15) added to every
// point.
int WINAPI MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count)
{
    POINT delta{0, 0};
    if (from != nullptr)
        ClientToScreen(from, &delta);
    POINT back{0, 0};
    if (to != nullptr)
        ScreenToClient(to, &back);
    delta.x += back.x;
    delta.y += back.y;
    for (UINT i = 0; i < count; ++i) {
        points[i].x += delta.x;
        points[i].y += delta.y;
    }
    // Both offsets are truncated to 16 bits, so a negative x shows as its two's-complement low
    // word.
    return static_cast<int>(MAKELONG(static_cast<WORD>(delta.x), static_cast<WORD>(delta.y)));
}

// No painting happens. It only reports whether the window exists.
BOOL WINAPI InvalidateRect(HWND window, const RECT*, BOOL) { return IsWindow(window); }

// Only these messages are handled. Every other message, including WM_CREATE and WM_DESTROY,
// returns 0 with no effect.
LRESULT WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Manager& m = TheManager();
    switch (message) {
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window's text
        if (!Alive(m, window))
            return FALSE;
        const WCHAR* text = reinterpret_cast<const WCHAR*>(lParam);
        window->text = text != nullptr ? std::u16string(text) : std::u16string();
        // Counted on every WM_SETTEXT that reaches here, even when the text is unchanged.
        ++window->textSets;
        m.changed.notify_all();
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window's text
        WCHAR* buffer = reinterpret_cast<WCHAR*>(lParam);
        if (!Alive(m, window) || buffer == nullptr || wParam == 0)
            return 0;
        // wParam is the buffer size including the terminator, so wParam 1 copies nothing and
        // returns 0.
        std::size_t length = std::min<std::size_t>(window->text.size(), wParam - 1);
        std::copy_n(window->text.data(), length, buffer);
        buffer[length] = 0;
        return static_cast<LRESULT>(length);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window's text
        return Alive(m, window) ? static_cast<LRESULT>(window->text.size()) : 0;
    }
    case WM_SETICON:
    case WM_GETICON: {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window's icons
        if (!Alive(m, window))
            return 0;
        // Any wParam other than ICON_BIG selects the small icon. Both messages return the icon
        // that was there before.
        HICON& icon = wParam == ICON_BIG ? window->bigIcon : window->smallIcon;
        HICON previous = icon;
        if (message == WM_SETICON)
            icon = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    // Closing destroys the window at once. Procedures that want to ask first must handle WM_CLOSE
    // themselves.
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

LRESULT WINAPI CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam,
                               LPARAM lParam)
{
    return procedure != nullptr ? procedure(window, message, wParam, lParam) : 0;
}

// Calls the procedure synchronously on the caller's thread and bypasses the queue. The lock is
// released first so the procedure may call any API here. The procedure is never null because
// RegisterClassExW rejects null.
LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Manager& m = TheManager();
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the window list
        if (!Alive(m, window))
            return 0;
        procedure = window->procedure;
    }
    return procedure(window, message, wParam, lParam);
}

// ---- the message queue --------------------------------------------------------------

BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A null window is accepted and queued; DispatchMessageW later drops such messages, so only
    // the loop that reads them sees them. The time stamp is the virtual clock cut to 32 bits.
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the queue
    if (window != nullptr && !Alive(m, window))
        return FALSE;
    m.queue.push_back(MSG{window, message, wParam, lParam, static_cast<DWORD>(m.now), POINT{0, 0}});
    m.changed.notify_all();
    return TRUE;
}

void WINAPI PostQuitMessage(int exitCode)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the quit request
    // Only a flag and the latest code are kept, so several calls before the loop runs produce one
    // WM_QUIT with the last code.
    m.quit = true;
    m.quitCode = exitCode;
    m.changed.notify_all();
}

namespace {

// With the lock held: takes the next message if there is one.
bool TakeMessage(Manager& m, MSG* message, bool remove)
{
    // Fixed priority: posted messages first, then WM_QUIT once the queue is empty, then the first
    // due timer in the vector's order. A pending quit therefore waits behind posted messages but
    // comes before timers.
    if (!m.queue.empty()) {
        *message = m.queue.front();
        if (remove)
            m.queue.pop_front();
        return true;
    }
    if (m.quit) {
        *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(m.quitCode), 0, 0, POINT{0, 0}};
        // Peeking without removal leaves the quit pending. Removal clears it, so each
        // PostQuitMessage yields one WM_QUIT.
        if (remove)
            m.quit = false;
        return true;
    }
    for (Timer& t : m.timers) {
        if (t.due <= m.now) {
            *message = MSG{t.window, WM_TIMER, t.id, 0, static_cast<DWORD>(m.now), POINT{0, 0}};
            if (remove)
                t.due = m.now + std::max<UINT>(t.period, 1);
            return true;
        }
    }
    return false;
}

}  // namespace

BOOL WINAPI GetMessageW(LPMSG message, HWND, UINT, UINT)
{
    Manager& m = TheManager();
    std::unique_lock<std::mutex> hold(m.lock);  // guards the queue, timers and clock
    // The window and range filters are ignored, so every caller draws from the one process-wide
    // queue.
    while (!TakeMessage(m, message, true)) {
        // The waiting count tells WaitIdle that a loop is blocked. The notify before waiting wakes
        // a WaitIdle that may now find the process idle.
        ++m.waiting;
        m.changed.notify_all();
        m.changed.wait(hold);
        --m.waiting;
    }
    return message->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageW(LPMSG message, HWND, UINT, UINT, UINT remove)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the queue, timers and clock
    return TakeMessage(m, message, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* message)
{
    if (message == nullptr || message->hwnd == nullptr)
        return 0;
    return SendMessageW(message->hwnd, message->message, message->wParam, message->lParam);
}

// The callback argument is ignored, so timers only ever arrive as WM_TIMER. Example: at now 100, a
// 50 ms timer falls due at 150.
UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT milliseconds, TIMERPROC)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the timers
    if (!Alive(m, window))
        return 0;
    for (Timer& t : m.timers) {
        // Reusing a window and id pair rearms the existing timer from now with the new period
        // instead of adding a second one.
        if (t.window == window && t.id == id) {
            t.period = milliseconds;
            t.due = m.now + milliseconds;
            return id;
        }
    }
    m.timers.push_back(Timer{window, id, milliseconds, m.now + milliseconds});
    m.changed.notify_all();
    return id;
}

BOOL WINAPI KillTimer(HWND window, UINT_PTR id)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the timers
    // Found by window and id alone, without checking the window is alive; timers of destroyed
    // windows are already gone.
    auto found = std::find_if(m.timers.begin(), m.timers.end(),
                              [&](const Timer& t) { return t.window == window && t.id == id; });
    if (found == m.timers.end())
        return FALSE;
    m.timers.erase(found);
    return TRUE;
}

BOOL WINAPI MessageBeep(UINT) { return TRUE; }

LANGID WINAPI GetUserDefaultUILanguage()
{
    Manager& m = TheManager();
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the language override
        if (m.language != 0)
            return m.language;
    }
    // The environment is read on every call, outside the lock, because getenv needs nothing from
    // the manager.
    return LanguageFromEnvironment();
}

// ---- test hooks ---------------------------------------------------------------------

void platform_user32::Reset()
{
    // Frees every window, so HWNDs made before it become dangling but read as dead through Alive.
    // The classes, the clock and the language override are kept.
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards everything of the manager
    m.windows.clear();
    m.topLevel.clear();
    m.queue.clear();
    m.timers.clear();
    m.quit = false;
    m.focus = nullptr;
    m.foreground = nullptr;
}

std::uint64_t platform_user32::Now()
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the clock
    return m.now;
}

// Idle means a thread is blocked in GetMessageW with no message, quit or due timer. `stop` runs
// without the lock because it may call these APIs, and true comes back when idle or stopped, false
// at the real-time bound.
bool platform_user32::WaitIdle(const std::function<bool()>& stop, int realTimeoutMs)
{
    Manager& m = TheManager();
    std::unique_lock<std::mutex> hold(m.lock);  // guards the queue, timers and clock
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    for (;;) {
        if (m.waiting > 0 && m.queue.empty() && !m.quit && !IsTimerDue(m))
            return true;
        hold.unlock();
        bool stopped = stop && stop();
        hold.lock();
        if (stopped)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // A notification may have come while the lock was let go for `stop`: wait in short
        // slices, so that a missed one costs a slice instead of the whole bound.
        m.changed.wait_for(hold, std::chrono::milliseconds(5));
    }
}

void platform_user32::Wake()
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // pairs with the waits on changed
    m.changed.notify_all();
}

// Steps the clock from one due timer to the next, never past the target, and waits for idleness
// before each step so each firing is handled at its own virtual time. Example: now 0, target 100,
// a 30 ms timer: the clock steps to 30, 60, 90 and then 100.
bool platform_user32::AdvanceTime(std::uint32_t milliseconds, const std::function<bool()>& stop,
                                  int realTimeoutMs)
{
    Manager& m = TheManager();
    std::uint64_t target;
    {
        std::lock_guard<std::mutex> hold(m.lock);  // guards the clock
        target = m.now + milliseconds;
    }
    for (;;) {
        if (!WaitIdle(stop, realTimeoutMs))
            return false;
        std::lock_guard<std::mutex> hold(m.lock);  // guards the clock and timers
        if (m.now >= target)
            return true;  // timers due at the target itself have fired too
        std::uint64_t next = target;
        for (const Timer& t : m.timers)
            next = std::min(next, std::max(t.due, m.now));
        m.now = next;
        m.changed.notify_all();
    }
}

void platform_user32::SetUserUILanguage(LANGID language)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the language override
    m.language = language;
}

// The counter is never reset for a live window, so tests compare it before and after an action.
unsigned platform_user32::TextSets(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's text
    return Alive(m, window) ? window->textSets : 0;
}

std::string platform_user32::ClassName(HWND window)
{
    Manager& m = TheManager();
    std::lock_guard<std::mutex> hold(m.lock);  // guards the window's class
    return Alive(m, window) ? nxplat::Utf16ToUtf8(window->className.c_str()) : std::string();
}
