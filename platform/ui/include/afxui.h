// The dialog framework of the settings program, in place of MFC: the familiar class and
// function names, with just what a dialog program needs.
//
//   CWinApp       the application object; AfxWinMain runs InitInstance (and ExitInstance
//                 when it declines to run a message loop)
//   CCmdTarget    message maps: BEGIN_MESSAGE_MAP(Class, Base) ... END_MESSAGE_MAP()
//   CWnd          a window by handle: text, enable, show, rectangles, coordinates, timers,
//                 focus, icons, styles, child controls by id, message boxes
//   CDialog       modal dialogs from templates: DoModal, OnInitDialog, OnOK, OnCancel,
//                 EndDialog, UpdateData/DoDataExchange, PreTranslateMessage
//   CButton, CStatic, CComboBox, CSliderCtrl, CScrollBar   control wrappers
//   CString       UTF-16 text with Format, LoadString, Replace
//   AfxMessageBox the framework's message box, titled with string AFX_IDS_APP_TITLE
//
// The same code runs on Windows (real dialogs from the .rc templates) and on Linux
// (the headless backend: the same templates and strings as data).
#pragma once

#include "ui_win32.h"

#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ---- text ---------------------------------------------------------------------------

// The string the framework's message boxes take as their caption.
#define AFX_IDS_APP_TITLE 0xE000
#define ID_HELP 0xE146

class CString {
public:
    CString() = default;
    CString(const WCHAR* text) : text_(text != nullptr ? text : u16empty()) {}
    CString(const WCHAR* text, int length) : text_(text, static_cast<std::size_t>(length)) {}

    int GetLength() const { return static_cast<int>(text_.size()); }
    bool IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }
    const WCHAR* GetString() const { return text_.c_str(); }
    operator const WCHAR*() const { return text_.c_str(); }
    WCHAR operator[](int index) const { return text_[static_cast<std::size_t>(index)]; }

    CString& operator=(const WCHAR* text)
    {
        text_ = text != nullptr ? text : u16empty();
        return *this;
    }
    CString& operator+=(const CString& other)
    {
        text_ += other.text_;
        return *this;
    }
    CString& operator+=(const WCHAR* text)
    {
        if (text != nullptr)
            text_ += text;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b)
    {
        CString result(a);
        result += b;
        return result;
    }
    bool operator==(const CString& other) const { return text_ == other.text_; }
    bool operator!=(const CString& other) const { return text_ != other.text_; }
    bool operator==(const WCHAR* other) const { return text_ == (other != nullptr ? other : u16empty()); }
    bool operator!=(const WCHAR* other) const { return !(*this == other); }
    int Compare(const WCHAR* other) const { return text_.compare(other != nullptr ? other : u16empty()); }

    CString Left(int count) const;
    CString Mid(int first, int count = -1) const;
    int Find(const WCHAR* part, int start = 0) const;
    // Replaces every occurrence; returns how many were replaced.
    int Replace(const WCHAR* oldText, const WCHAR* newText);

    // printf-style formatting of UTF-16 text: %d %i %u %x %X %c %s (UTF-16 text) %%, with
    // flags - 0 +, a width and a precision; the l, h and ll size prefixes are accepted.
    void Format(const WCHAR* format, ...);
    void FormatV(const WCHAR* format, va_list arguments);
    void Format(UINT formatId, ...);

    // Loads string `id` from the program's string table in the user's interface language,
    // falling back to English (United States). False (text unchanged) when neither has it.
    BOOL LoadString(UINT id);

    // For code that fills a buffer (GetWindowText and the like).
    WCHAR* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

private:
    static const WCHAR* u16empty()
    {
        static const WCHAR empty[1] = {0};
        return empty;
    }
    std::basic_string<WCHAR> text_;
};

// UTF-8 to the platform's UTF-16 and back (for tools and tests).
CString AfxUtf8ToString(const char* text);
std::string AfxStringToUtf8(const WCHAR* text);

// ---- geometry -----------------------------------------------------------------------

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(LONG px, LONG py) : POINT{px, py} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(LONG l, LONG t, LONG r, LONG b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---- message maps -------------------------------------------------------------------

class CCmdTarget;
class CWnd;
// The control that sent a scroll message. A control bound to an object of its own class
// (DDX_Control) is passed as that object, so a slider handler may cast to CSliderCtrl.
using CScrollBar = CWnd;

enum class AfxSig {
    End,
    Command,   // void ()            WM_COMMAND with a notification code and id range
    Timer,     // void (UINT_PTR)    WM_TIMER
    HScroll,   // void (UINT, UINT, CScrollBar*)
    VScroll,   // void (UINT, UINT, CScrollBar*)
    Notify,    // void (NMHDR*, LRESULT*)   WM_NOTIFY with a code and id
};

struct AFX_MSGMAP_ENTRY {
    UINT message;
    UINT code;
    UINT firstId;
    UINT lastId;
    AfxSig signature;
    void (CCmdTarget::*command)();
    void (CWnd::*timer)(UINT_PTR);
    void (CWnd::*scroll)(UINT, UINT, CScrollBar*);
    void (CCmdTarget::*notify)(NMHDR*, LRESULT*);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*baseMap)();
    const AFX_MSGMAP_ENTRY* entries;
};

AFX_MSGMAP_ENTRY AfxCommandEntry(UINT code, UINT firstId, UINT lastId, void (CCmdTarget::*handler)());
AFX_MSGMAP_ENTRY AfxTimerEntry(void (CWnd::*handler)(UINT_PTR));
AFX_MSGMAP_ENTRY AfxScrollEntry(UINT message, void (CWnd::*handler)(UINT, UINT, CScrollBar*));
AFX_MSGMAP_ENTRY AfxNotifyEntry(UINT code, UINT id, void (CCmdTarget::*handler)(NMHDR*, LRESULT*));
AFX_MSGMAP_ENTRY AfxEndEntry();

#define DECLARE_MESSAGE_MAP()                                  \
protected:                                                     \
    static const AFX_MSGMAP* GetThisMessageMap();              \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                   \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                              \
    {                                                                            \
        using ThisClass [[maybe_unused]] = theClass;                             \
        typedef baseClass TheBaseClass;                                          \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()                                                        \
        AfxEndEntry()};                                                          \
        static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
        return &map;                                                             \
    }

#define AFX_COMMAND_HANDLER(member) \
    static_cast<void (CCmdTarget::*)()>(static_cast<void (ThisClass::*)()>(member))
#define ON_COMMAND(id, member) AfxCommandEntry(0, id, id, AFX_COMMAND_HANDLER(member)),
#define ON_CONTROL(code, id, member) AfxCommandEntry(code, id, id, AFX_COMMAND_HANDLER(member)),
#define ON_BN_CLICKED(id, member) ON_CONTROL(BN_CLICKED, id, member)
#define ON_CBN_SELCHANGE(id, member) ON_CONTROL(CBN_SELCHANGE, id, member)
#define ON_CBN_DROPDOWN(id, member) ON_CONTROL(CBN_DROPDOWN, id, member)
#define ON_CBN_CLOSEUP(id, member) ON_CONTROL(CBN_CLOSEUP, id, member)
#define ON_WM_TIMER() \
    AfxTimerEntry(static_cast<void (CWnd::*)(UINT_PTR)>(static_cast<void (ThisClass::*)(UINT_PTR)>(&ThisClass::OnTimer))),
#define ON_WM_HSCROLL()                                                               \
    AfxScrollEntry(WM_HSCROLL, static_cast<void (CWnd::*)(UINT, UINT, CScrollBar*)>(  \
                                   static_cast<void (ThisClass::*)(UINT, UINT, CScrollBar*)>(&ThisClass::OnHScroll))),
#define ON_WM_VSCROLL()                                                               \
    AfxScrollEntry(WM_VSCROLL, static_cast<void (CWnd::*)(UINT, UINT, CScrollBar*)>(  \
                                   static_cast<void (ThisClass::*)(UINT, UINT, CScrollBar*)>(&ThisClass::OnVScroll))),
#define ON_NOTIFY(code, id, member)                                                   \
    AfxNotifyEntry(code, id, static_cast<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(      \
                                 static_cast<void (ThisClass::*)(NMHDR*, LRESULT*)>(member))),

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    // Routes a command (WM_COMMAND's code and id) through the message maps; false when no
    // entry takes it.
    virtual BOOL OnCmdMsg(UINT id, UINT code);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
};

// ---- application --------------------------------------------------------------------

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(const WCHAR* appName = nullptr);
    ~CWinApp() override;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Start-up; returning FALSE ends the program without a message loop of the framework.
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    virtual int Run();  // the framework's message loop, until WM_QUIT
    void OnHelp();      // the framework's default help handler

    CWnd* m_pMainWnd = nullptr;
    const WCHAR* m_pszAppName = nullptr;
    HINSTANCE m_hInstance = nullptr;

    DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
// The program's entry: what WinMain does (the headless build's tests call it directly).
int AfxWinMain(HINSTANCE instance, const WCHAR* commandLine);

// ---- windows ------------------------------------------------------------------------

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // The object for a window: a permanent one (attached) or a temporary one that lives
    // until the window is destroyed.
    static CWnd* FromHandle(HWND window);
    static CWnd* FromHandlePermanent(HWND window);
    BOOL Attach(HWND window);
    HWND Detach();

    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

    void SetWindowText(const WCHAR* text) { ::SetWindowTextW(m_hWnd, text); }
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
    void SetDlgItemText(int id, const WCHAR* text) { ::SetDlgItemTextW(m_hWnd, id, text); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    static CWnd* GetFocus() { return FromHandle(::GetFocus()); }
    void GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
    void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    void ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
    void ScreenToClient(LPRECT rect) const;
    void ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
    void ClientToScreen(LPRECT rect) const;
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE)
    {
        ::MoveWindow(m_hWnd, x, y, width, height, repaint);
    }
    void MoveWindow(LPCRECT rect, BOOL repaint = TRUE)
    {
        MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
    }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
    DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }
    // Removes then adds style bits; true when the style changed.
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    HICON SetIcon(HICON icon, BOOL big);
    UINT_PTR SetTimer(UINT_PTR id, UINT milliseconds, TIMERPROC procedure = nullptr)
    {
        return ::SetTimer(m_hWnd, id, milliseconds, procedure);
    }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    void CheckDlgButton(int id, UINT check) { ::CheckDlgButton(m_hWnd, id, check); }
    UINT IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id); }
    // A message box owned by this window, titled `caption` (the application title string
    // when null).
    int MessageBox(const WCHAR* text, const WCHAR* caption = nullptr, UINT type = MB_OK);
    BOOL DestroyWindow();

    // Called for every message the modal loop takes for this window or its children, before
    // it is dispatched; TRUE keeps it from being dispatched.
    virtual BOOL PreTranslateMessage(MSG* message);

    // Handlers the message maps route to.
    void OnTimer(UINT_PTR id);
    void OnHScroll(UINT code, UINT position, CScrollBar* scrollBar);
    void OnVScroll(UINT code, UINT position, CScrollBar* scrollBar);

    // Handles a message through the message maps; false when none takes it.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);

protected:
    LRESULT Default();  // the framework's default handling of the current message

    DECLARE_MESSAGE_MAP()
};

class CStatic : public CWnd {};

class CButton : public CWnd {
public:
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
};

class CComboBox : public CWnd {
public:
    int AddString(const WCHAR* text) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    int InsertString(int index, const WCHAR* text)
    {
        return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
    }
    int DeleteString(UINT index) { return static_cast<int>(SendMessage(CB_DELETESTRING, index)); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
    DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index))); }
    int SetItemData(int index, DWORD_PTR data)
    {
        return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
    }
    void GetLBText(int index, CString& text) const;
    int FindStringExact(int start, const WCHAR* text) const
    {
        return static_cast<int>(SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, static_cast<WPARAM>(show)); }
    BOOL GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE)); }
};

class CSliderCtrl : public CWnd {
public:
    int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
    void SetPos(int position) { SendMessage(TBM_SETPOS, TRUE, position); }
    int GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
    int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
    void GetRange(int& minimum, int& maximum) const
    {
        minimum = GetRangeMin();
        maximum = GetRangeMax();
    }
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE)
    {
        SendMessage(TBM_SETRANGE, static_cast<WPARAM>(redraw), MAKELPARAM(minimum, maximum));
    }
    void ClearTics(BOOL redraw = FALSE) { SendMessage(TBM_CLEARTICS, static_cast<WPARAM>(redraw)); }
    BOOL SetTic(int position) { return static_cast<BOOL>(SendMessage(TBM_SETTIC, 0, position)); }
    void SetTicFreq(int frequency) { SendMessage(TBM_SETTICFREQ, static_cast<WPARAM>(frequency)); }
    UINT GetNumTics() const { return static_cast<UINT>(SendMessage(TBM_GETNUMTICS)); }
    int GetTic(int index) const { return static_cast<int>(SendMessage(TBM_GETTIC, static_cast<WPARAM>(index))); }
    // Client x of the tick of that index among those set with SetTic (the end ticks have
    // none): -1 for an invalid index.
    int GetTicPos(int index) const { return static_cast<int>(SendMessage(TBM_GETTICPOS, static_cast<WPARAM>(index))); }
    void GetChannelRect(LPRECT rect) const { SendMessage(TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(rect)); }
    void GetThumbRect(LPRECT rect) const { SendMessage(TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(rect)); }
    int SetLineSize(int size) { return static_cast<int>(SendMessage(TBM_SETLINESIZE, 0, size)); }
    int SetPageSize(int size) { return static_cast<int>(SendMessage(TBM_SETPAGESIZE, 0, size)); }
};

// ---- dialogs ------------------------------------------------------------------------

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls
};

// A check box's state and an int (0 clear, 1 ticked, 2 indeterminate).
void DDX_Check(CDataExchange* exchange, int id, int& value);
// Binds a control object to the dialog's control of that id (once).
void DDX_Control(CDataExchange* exchange, int id, CWnd& control);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the dialog from its template, runs it modally and returns the value given to
    // EndDialog (-1 when it could not be created).
    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();  // the framework's part: data exchange into the controls
    virtual void OnOK();          // UpdateData(TRUE), then EndDialog(IDOK)
    virtual void OnCancel();      // EndDialog(IDCANCEL)
    void EndDialog(int result);
    // Moves the keyboard focus to a control the way the dialog manager does (a push button
    // that gets it becomes the default button).
    void GotoDlgCtrl(CWnd* control);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* exchange);

    BOOL PreTranslateMessage(MSG* message) override;
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    UINT m_nIDHelp = 0;

protected:
    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

private:
    static INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void RunModalLoop();
    bool PreTranslateChain(MSG* message);

    bool m_ended = false;
    INT_PTR m_result = -1;

    DECLARE_MESSAGE_MAP()
};

// The framework's message box: owned by the running modal dialog (if any), titled with
// string AFX_IDS_APP_TITLE.
int AfxMessageBox(const WCHAR* text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT textId, UINT type = MB_OK, UINT helpId = UINT(-1));

// Loads an icon resource of the program at the system's large or small icon size.
HICON AfxLoadProgramIcon(UINT id, BOOL smallIcon);
