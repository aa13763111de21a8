// Our own declarations of dialogs and common controls for the headless backend (Linux):
// the dialog manager, buttons, statics, drop-down lists and the trackbar, with the message
// and style numbers of the platform. Implemented in this folder on the POSIX window
// manager; the templates and string tables come from the program (ui_resources.h).
#pragma once

#if defined(_WIN32)
#error "ui_headless.h is the headless backend; Windows builds include <commctrl.h>"
#endif

#include "win32.h"

// Header of a WM_NOTIFY message: the sending control, its id and the notification code, which the
// message maps' ON_NOTIFY entries match by code and id.
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef NMHDR* LPNMHDR;

// Fields follow the platform's layout, with height and width before y and x; code that fills the
// structure by position depends on this order.
struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

// ---- dialogs ------------------------------------------------------------------------
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_FIXEDSYS 0x0008L
#define DS_CENTER 0x0800L
#define DS_SHELLFONT (DS_SETFONT | DS_FIXEDSYS)
// The dialog class is named by an integer resource rather than a string, as on the platform.
#define WC_DIALOG MAKEINTRESOURCEW(0x8002)
#define DWLP_MSGRESULT 0

// templateName names a dialog template among the program's resources; parameter reaches the dialog
// procedure with WM_INITDIALOG.
HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner,
                               DLGPROC procedure, LPARAM parameter);
BOOL WINAPI IsDialogMessageW(HWND dialog, LPMSG message);
BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect);
BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size);
LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check);
UINT WINAPI IsDlgButtonChecked(HWND dialog, int id);
LRESULT WINAPI DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Icons exist as resources of the program (ui_resources.h); the handle stands for them.
HICON WINAPI LoadIconW(HINSTANCE instance, LPCWSTR name);
HMODULE WINAPI GetModuleHandleW(LPCWSTR name);
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x0000
#define LR_SHARED 0x8000
HANDLE WINAPI LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
// The system's large and small icon sizes, read with GetSystemMetrics.
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50
int WINAPI GetSystemMetrics(int index);

// ---- buttons ------------------------------------------------------------------------
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_GROUPBOX 0x00000007L
// The button type is the low four bits, compared as a value: style 0x50010003 masked gives 3,
// BS_AUTOCHECKBOX, while BS_LEFTTEXT and BS_MULTILINE are separate flags.
#define BS_TYPEMASK 0x0000000FL
#define BS_LEFTTEXT 0x00000020L
#define BS_MULTILINE 0x00002000L
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
// Arrives in the high word of WM_COMMAND's wParam, with the control id in the low word;
// ON_BN_CLICKED entries match it.
#define BN_CLICKED 0

// ---- statics ------------------------------------------------------------------------
#define SS_LEFT 0x00000000L
// SS_LEFT through SS_ICON and SS_ETCHEDFRAME are values of one type field, not flags: SS_CENTER |
// SS_RIGHT gives 3, which is SS_ICON.
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_ETCHEDFRAME 0x00000012L
#define SS_NOPREFIX 0x00000080L
#define SS_CENTERIMAGE 0x00000200L
#define SS_SUNKEN 0x00001000L
#define STM_SETICON 0x0170

// ---- combo boxes --------------------------------------------------------------------
#define CBS_DROPDOWN 0x0002L
// Shares bit 0x2 with CBS_DROPDOWN, so tell the two apart by comparing the low two bits with 3,
// not by testing a bit.
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_SORT 0x0100L
#define CBS_HASSTRINGS 0x0200L
// Returned by the list messages on failure, such as CB_GETCURSEL when nothing is selected.
#define CB_ERR (-1)
#define CB_GETEDITSEL 0x0140
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_GETDROPPEDSTATE 0x0157
#define CB_FINDSTRINGEXACT 0x0158
// Like BN_CLICKED, these come in the high word of WM_COMMAND's wParam and are matched by the
// ON_CBN_* entries.
#define CBN_SELCHANGE 1
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8

// ---- trackbar -----------------------------------------------------------------------
#define TRACKBAR_CLASSW u"msctls_trackbar32"
#define TBS_AUTOTICKS 0x0001
#define TBS_VERT 0x0002
// TBS_HORZ and TBS_BOTTOM are zero, the defaults when the bits are clear, so testing a style
// against them is always false.
#define TBS_HORZ 0x0000
#define TBS_TOP 0x0004
#define TBS_BOTTOM 0x0000
#define TBS_BOTH 0x0008
#define TBS_NOTICKS 0x0010
#define TBS_NOTHUMB 0x0080
// Numbers relative to WM_USER belong to the trackbar class alone; other classes give the same
// numbers other meanings, so send these only to a trackbar.
#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_GETTIC (WM_USER + 3)
#define TBM_SETTIC (WM_USER + 4)
#define TBM_SETPOS (WM_USER + 5)
// Both ends are packed into lParam with MAKELPARAM, 16 bits each: SetRange(0, 100) sends
// 0x00640000.
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TBM_CLEARTICS (WM_USER + 9)
#define TBM_GETPTICS (WM_USER + 14)
#define TBM_GETTICPOS (WM_USER + 15)
#define TBM_GETNUMTICS (WM_USER + 16)
#define TBM_SETTICFREQ (WM_USER + 20)
#define TBM_SETPAGESIZE (WM_USER + 21)
#define TBM_GETPAGESIZE (WM_USER + 22)
#define TBM_SETLINESIZE (WM_USER + 23)
#define TBM_GETLINESIZE (WM_USER + 24)
#define TBM_GETTHUMBRECT (WM_USER + 25)
#define TBM_GETCHANNELRECT (WM_USER + 26)
// Scroll codes passed as the code argument of OnHScroll and OnVScroll, taken from the low word of
// the scroll message's wParam.
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8

// ---- common controls ----------------------------------------------------------------
struct INITCOMMONCONTROLSEX {
    // Byte size of the structure, which the caller sets to sizeof(INITCOMMONCONTROLSEX), as on the
    // platform.
    DWORD dwSize;
    // ICC_ flags ORed together, naming the classes to register.
    DWORD dwICC;
};
typedef INITCOMMONCONTROLSEX* LPINITCOMMONCONTROLSEX;
#define ICC_LISTVIEW_CLASSES 0x00000001
#define ICC_TREEVIEW_CLASSES 0x00000002
#define ICC_BAR_CLASSES 0x00000004
#define ICC_TAB_CLASSES 0x00000008
#define ICC_UPDOWN_CLASS 0x00000010
#define ICC_PROGRESS_CLASS 0x00000020
#define ICC_HOTKEY_CLASS 0x00000040
#define ICC_ANIMATE_CLASS 0x00000080
// Registers the headless control classes; the trackbar only with ICC_BAR_CLASSES, as on
// Windows, so a program that forgets to ask gets no slider.
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
