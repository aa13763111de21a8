// Headless dialog manager: dialogs created from the program's templates (ui_resources.h),
// the keyboard interface of dialogs (Escape, Enter), the dialog class's default handling,
// the message box and the common-control initialisation.
#include "headless_internal.h"
#include "afxui.h"
#include "user32_test.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The message box creates its statics under these ids, so GetDlgItem finds them like any other
// control.
constexpr int kMessageTextId = 0xFFFF;  // the static that holds a message box's text
constexpr int kMessageIconId = 0x14;

// Each dialog's record is copied into the table at WM_CREATE. FindDialogState hands out copies, so
// only DM_SETDEFID changes a stored record.
struct DialogState {
    DLGPROC procedure = nullptr;
    // These are the base units for an 8-point font; larger template fonts scale them.
    LONG baseX = 6;   // dialog base units of the template's font, in pixels
    LONG baseY = 13;
    int defaultId = IDOK;  // DM_GETDEFID: the template's default push button
    UINT boxType = 0;      // message boxes: the MB_ type
    bool isMessageBox = false;
    // This points to a local in ui_headless::MessageBox and is used only while its loop runs.
    int* boxAnswer = nullptr;  // message boxes: where the pressed button goes
};

struct Records {
    std::mutex lock;
    // Guarded by lock.
    std::map<HWND, DialogState> dialogs;
    // The dwICC of each accepted InitCommonControlsEx call, in call order.
    std::vector<DWORD> commonControlInits;
};

Records& TheRecords()
{
    // The table is allocated once and never deleted.
    static Records* records = new Records;
    return *records;
}

std::u16string Wide(const char* text) { return AfxUtf8ToString(text).GetString(); }

// The state handed to the dialog window while CreateWindowExW runs (one GUI thread).
thread_local const DialogState* pendingDialog = nullptr;

bool FindDialogState(HWND dialog, DialogState* state)
{
    Records& r = TheRecords();
    std::lock_guard<std::mutex> hold(r.lock);  // guards the dialog table
    auto found = r.dialogs.find(dialog);
    if (found == r.dialogs.end())
        return false;
    *state = found->second;
    return true;
}

LRESULT CALLBACK DialogWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CREATE && pendingDialog != nullptr) {
        Records& r = TheRecords();
        std::lock_guard<std::mutex> hold(r.lock);  // guards the dialog table
        // WM_CREATE stores the record and returns 0 without calling the dialog procedure. A
        // dialog-class window made without pendingDialog gets no record and only default handling.
        r.dialogs[window] = *pendingDialog;
        return 0;
    }
    DialogState state;
    // The state is copied and the lock released before the procedure runs, so the procedure can
    // send DM_SETDEFID or DM_GETDEFID without deadlocking on the non-recursive mutex.
    bool known = FindDialogState(window, &state);
    // A nonzero answer from the procedure means it handled the message, and TRUE is returned in
    // its place.
    if (known && state.procedure != nullptr &&
        state.procedure(window, message, wParam, lParam) != FALSE)
        return TRUE;
    if (message == WM_DESTROY) {
        Records& r = TheRecords();
        std::lock_guard<std::mutex> hold(r.lock);  // guards the dialog table
        r.dialogs.erase(window);
        return 0;
    }
    return DefDlgProcW(window, message, wParam, lParam);
}

void EnsureClasses()
{
    static std::once_flag once;
    // call_once registers the classes once per process, however many dialogs, boxes or
    // InitCommonControlsEx calls come.
    std::call_once(once, [] {
        ui_headless::RegisterStandardClasses();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DialogWindowProcedure;
        windowClass.lpszClassName = WC_DIALOG;
        RegisterClassExW(&windowClass);
    });
}

const ui_resources::TemplateRecord* FindTemplate(int id)
{
    const ui_resources::ResourceSet& set = UiProgramResources();
    // A Dialog record is followed by its Control records. Creation walks from dialog + 1 while the
    // kind is Control, so a record of another kind must follow the last control.
    for (int i = 0; i < set.templateCount; ++i)
        if (set.templates[i].kind == ui_resources::TemplateRecord::Dialog && set.templates[i].id == id)
            return &set.templates[i];
    return nullptr;
}

// The result is rounded to nearest: 10 units at base 6 over 4 gives (60 + 2) / 4 = 15.
LONG Scale(LONG units, LONG base, LONG divisor) { return (units * base + divisor / 2) / divisor; }

RECT DialogRect(const DialogState& state, short x, short y, short cx, short cy)
{
    // x uses baseX/4 and y uses baseY/8 per unit. Right and bottom scale x + cx rather than adding
    // a scaled cx: x 7, cx 50 at base 6 gives left 11, right 86.
    return RECT{Scale(x, state.baseX, 4), Scale(y, state.baseY, 8), Scale(x + cx, state.baseX, 4),
                Scale(y + cy, state.baseY, 8)};
}

bool IsInside(HWND dialog, HWND window)
{
    // The walk stops at the first window without WS_CHILD, so popups owned by the dialog are not
    // inside it.
    for (HWND w = window; w != nullptr; w = GetParent(w)) {
        if (w == dialog)
            return true;
        if (!(GetWindowLongPtrW(w, GWL_STYLE) & WS_CHILD))
            return false;
    }
    return false;
}

bool IsPushButton(HWND window)
{
    if (platform_user32::ClassName(window) != "Button")
        return false;
    DWORD type = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) & BS_TYPEMASK;
    return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

int DefaultId(HWND dialog)
{
    LRESULT answer = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    // Without DC_HASDEFID in the high word, IDOK is the default.
    return HIWORD(answer) == DC_HASDEFID ? LOWORD(answer) : IDOK;
}

// The dialog manager's focus change: the control gets the focus, and the default-button
// look goes with it when it is a push button, or back to the default button otherwise.
// A plain SetFocus changes no look: that is why dialogs move the focus through here.
void MoveFocus(HWND dialog, HWND control)
{
    if (control == nullptr || !IsInside(dialog, control))
        return;
    SetFocus(control);
    // If no control has the default id, GetDlgItem gives null and no push button keeps the default
    // look.
    HWND looking = IsPushButton(control) ? control : GetDlgItem(dialog, DefaultId(dialog));
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsPushButton(child))
            continue;
        const UINT look = child == looking ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        // BM_SETSTYLE is sent only when the look changes; ButtonProcedure swaps the type in the
        // low word.
        if ((static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE)) & BS_TYPEMASK) != look)
            SendMessageW(child, BM_SETSTYLE, look, TRUE);
    }
}

// A command the keyboard gives to a button: nothing when that button is disabled.
void PressButton(HWND dialog, int id)
{
    HWND button = GetDlgItem(dialog, id);
    // Only an existing, disabled button blocks the press. A missing button still sends the command
    // with lParam 0, e.g. Escape sends IDCANCEL in a dialog with no Cancel.
    if (button != nullptr && !IsWindowEnabled(button))
        return;
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

}  // namespace


LRESULT WINAPI DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        // Closing acts like pressing Cancel.
        PressButton(dialog, IDCANCEL);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of WM_SYSCOMMAND's wParam are masked off before comparing with
        // SC_CLOSE.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessageW(dialog, WM_CLOSE, 0, 0);
        return 0;
    case WM_NEXTDLGCTL:
        // Only the form that names a control handle (lParam nonzero) is handled; next/previous
        // requests are ignored.
        if (lParam != 0)
            MoveFocus(dialog, reinterpret_cast<HWND>(wParam));
        return 0;
    case DM_GETDEFID: {
        DialogState state;
        if (!FindDialogState(dialog, &state))
            return 0;
        // A window with no record answers 0, so DefaultId falls back to IDOK.
        return MAKELONG(state.defaultId, DC_HASDEFID);
    }
    case DM_SETDEFID: {
        Records& r = TheRecords();
        std::lock_guard<std::mutex> hold(r.lock);  // guards the dialog table
        auto found = r.dialogs.find(dialog);
        if (found != r.dialogs.end())
            found->second.defaultId = static_cast<int>(wParam);
        // The result is TRUE even when the dialog has no record.
        return TRUE;
    }
    default:
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR templateName, HWND owner,
                               DLGPROC procedure, LPARAM parameter)
{
    EnsureClasses();
    // Only integer template ids are looked up; string names fail.
    if (!IS_INTRESOURCE(templateName))
        return nullptr;
    const ui_resources::TemplateRecord* dialog =
        FindTemplate(static_cast<int>(reinterpret_cast<ULONG_PTR>(templateName)));
    if (dialog == nullptr)
        return nullptr;

    DialogState state;
    state.procedure = procedure;
    // Fonts above 8 points scale the base units: 12 points gives baseX 9 and baseY 19 (13*12/8,
    // truncated).
    if (dialog->pointSize > 8) {
        state.baseX = 6 * dialog->pointSize / 8;
        state.baseY = 13 * dialog->pointSize / 8;
    }
    // The last BS_DEFPUSHBUTTON in the template becomes the default; if there is none, the default
    // stays IDOK.
    for (const ui_resources::TemplateRecord* c = dialog + 1; c->kind == ui_resources::TemplateRecord::Control; ++c)
        if (std::string(c->className) == "Button" && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            state.defaultId = c->id;

    // Top-level dialogs stand at a fixed place of the virtual screen; owned ones over
    // their owner.
    RECT client = DialogRect(state, 0, 0, dialog->cx, dialog->cy);
    // WS_VISIBLE is held back so the dialog appears only after its controls and WM_INITDIALOG; it
    // is shown below if the template asked for it.
    DWORD style = dialog->style & ~static_cast<DWORD>(WS_VISIBLE);
    std::u16string caption = Wide(dialog->text != nullptr ? dialog->text : "");
    // pendingDialog points to the local `state` only for the length of the CreateWindowExW call.
    pendingDialog = &state;
    // The window is the client size plus 6 pixels wide, and 25 pixels taller with a full
    // WS_CAPTION or 6 without.
    HWND window = CreateWindowExW(dialog->exStyle, WC_DIALOG, caption.c_str(), style, 100, 80,
                                  client.right + 6, client.bottom + ((style & WS_CAPTION) == WS_CAPTION ? 25 : 6),
                                  owner, nullptr, instance, nullptr);
    pendingDialog = nullptr;
    if (window == nullptr)
        return nullptr;

    HWND firstTabStop = nullptr;
    for (const ui_resources::TemplateRecord* c = dialog + 1; c->kind == ui_resources::TemplateRecord::Control; ++c) {
        RECT r = DialogRect(state, c->x, c->y, c->cx, c->cy);
        std::u16string className = Wide(c->className);
        std::u16string text = Wide(c->text != nullptr ? c->text : "");
        // A child window takes its control id through the menu parameter.
        HWND control = CreateWindowExW(c->exStyle, className.c_str(), text.c_str(), c->style, r.left,
                                       r.top, r.right - r.left, r.bottom - r.top, window,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(c->id)), instance, nullptr);
        // One failed control destroys the dialog and fails the whole creation.
        if (control == nullptr) {
            DestroyWindow(window);
            return nullptr;
        }
        // The first tab stop is taken from the template style: tab stop, not disabled and visible.
        if (firstTabStop == nullptr && (c->style & WS_TABSTOP) && !(c->style & WS_DISABLED) && (c->style & WS_VISIBLE))
            firstTabStop = control;
    }
    // The procedure is called directly, with the first tab stop as wParam, and must not be null. A
    // nonzero result gives that control the focus if it still exists.
    if (procedure(window, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), parameter) != FALSE &&
        firstTabStop != nullptr && IsWindow(firstTabStop))
        SetFocus(firstTabStop);
    if (IsWindow(window) && (dialog->style & WS_VISIBLE))
        ShowWindow(window, SW_SHOW);
    // The result is null if WM_INITDIALOG destroyed the dialog.
    return IsWindow(window) ? window : nullptr;
}

BOOL WINAPI IsDialogMessageW(HWND dialog, LPMSG message)
{
    // Messages for windows outside the dialog return FALSE, so the caller dispatches them.
    if (message == nullptr || !IsInside(dialog, message->hwnd))
        return FALSE;
    if (message->message == WM_KEYDOWN && message->wParam == VK_ESCAPE) {
        PressButton(dialog, IDCANCEL);
        return TRUE;
    }
    if (message->message == WM_KEYDOWN && message->wParam == VK_TAB) {
        // The next control in the dialog's order that takes the focus, around the end.
        HWND focus = GetFocus();
        std::vector<HWND> stops;
        size_t current = 0;
        for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
            // current is the position focus has or would have among the stops. With stops A, B, C:
            // focus on B moves to C, focus on C wraps to A, and a non-stop between A and B (or no
            // focus before A) moves to B (or A).
            if (child == focus)
                current = stops.size();
            const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
            if ((style & WS_TABSTOP) != 0 && IsWindowVisible(child) && IsWindowEnabled(child))
                stops.push_back(child);
        }
        if (!stops.empty()) {
            const bool focusIsStop = current < stops.size() && stops[current] == focus;
            MoveFocus(dialog, stops[(focusIsStop ? current + 1 : current) % stops.size()]);
        }
        // Tab is consumed even when there is no stop.
        return TRUE;
    }
    if (message->message == WM_KEYDOWN && message->wParam == VK_RETURN) {
        // A focused push button takes Enter itself; otherwise the default button.
        HWND focus = GetFocus();
        int id = focus != nullptr && IsInside(dialog, focus) && IsPushButton(focus) ? GetDlgCtrlID(focus)
                                                                                     : DefaultId(dialog);
        PressButton(dialog, id);
        return TRUE;
    }
    // Every other message inside the dialog is dispatched here and reported as handled, so the
    // caller skips TranslateMessage for it.
    DispatchMessageW(message);
    return TRUE;
}

BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect)
{
    DialogState state;
    // The rect is read as dialog units (x, y, width, height) cut to short, and replaced with
    // pixels from this dialog's base units.
    if (rect == nullptr || !FindDialogState(dialog, &state))
        return FALSE;
    *rect = DialogRect(state, static_cast<short>(rect->left), static_cast<short>(rect->top),
                       static_cast<short>(rect->right - rect->left), static_cast<short>(rect->bottom - rect->top));
    return TRUE;
}

BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text)
{
    return SetWindowTextW(GetDlgItem(dialog, id), text);
}

UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size)
{
    return static_cast<UINT>(GetWindowTextW(GetDlgItem(dialog, id), text, size));
}

LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND control = GetDlgItem(dialog, id);
    // A missing control gives 0.
    return control != nullptr ? SendMessageW(control, message, wParam, lParam) : 0;
}

BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check)
{
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr)
        return FALSE;
    SendMessageW(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND dialog, int id)
{
    // A missing control reads as 0, the unchecked state.
    return static_cast<UINT>(SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0));
}

// ---- message box --------------------------------------------------------------------

namespace {

INT_PTR CALLBACK MessageBoxProcedure(HWND box, UINT message, WPARAM wParam, LPARAM)
{
    // Only button clicks are handled; everything else gets the default handling.
    if (message != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return FALSE;
    int id = LOWORD(wParam);
    DialogState state;
    if (!FindDialogState(box, &state) || state.boxAnswer == nullptr)
        return TRUE;
    // Keyboard presses can name a button that the box lacks, e.g. Escape in MB_YESNO sends
    // IDCANCEL. That press is ignored and the box stays open.
    if (GetDlgItem(box, id) == nullptr)
        return TRUE;  // Escape in a box without a Cancel or OK button does nothing
    *state.boxAnswer = id;
    return TRUE;
}

struct BoxButton {
    int id;
    const char16_t* text;
};

std::vector<BoxButton> ButtonsOf(UINT type)
{
    // The low four bits choose the buttons; MB_OK and any unlisted value give a single OK.
    switch (type & 0xF) {
    case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    default: return {{IDOK, u"OK"}};
    }
}

HWND TopLevelOf(HWND window)
{
    // The walk climbs to the first window without WS_CHILD; a null owner stays null.
    while (window != nullptr && (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD))
        window = GetParent(window);
    return window;
}

}  // namespace

int ui_headless::MessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    EnsureClasses();
    int answer = 0;
    DialogState state;
    state.procedure = MessageBoxProcedure;
    state.isMessageBox = true;
    state.boxType = type;
    state.boxAnswer = &answer;
    std::vector<BoxButton> buttons = ButtonsOf(type);
    // The first button, OK or Yes, is the default and takes the initial focus.
    state.defaultId = buttons.front().id;

    HWND ownerTop = TopLevelOf(owner);
    pendingDialog = &state;
    HWND box = CreateWindowExW(WS_EX_DLGMODALFRAME, WC_DIALOG, caption != nullptr ? caption : u"Error",
                               WS_POPUP | WS_CAPTION | DS_MODALFRAME, 160, 160, 300, 130, ownerTop,
                               nullptr, nullptr, nullptr);
    pendingDialog = nullptr;
    if (box == nullptr)
        return 0;
    // An icon static is made only when any of the icon bits (0xF0) is set; no icon image is put in
    // it.
    if (type & 0xF0)
        CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE | SS_ICON, 12, 12, 32, 32, box,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kMessageIconId)), nullptr, nullptr);
    CreateWindowExW(0, u"Static", text != nullptr ? text : u"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 56, 12,
                    230, 50, box, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kMessageTextId)), nullptr, nullptr);
    // The buttons are right-aligned at an 80-pixel pitch: three buttons start at 50, 130 and 210,
    // and the last ends at 282.
    int x = 290 - 80 * static_cast<int>(buttons.size());
    for (const BoxButton& b : buttons) {
        DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (b.id == state.defaultId ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        HWND button = CreateWindowExW(0, u"Button", b.text, style, x, 70, 72, 24, box,
                                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(b.id)), nullptr, nullptr);
        if (b.id == state.defaultId)
            SetFocus(button);
        x += 80;
    }

    // The owner is disabled for the loop only if it was enabled, so an already-disabled owner
    // stays disabled afterwards.
    bool ownerWasEnabled = ownerTop != nullptr && IsWindowEnabled(ownerTop);
    if (ownerWasEnabled)
        EnableWindow(ownerTop, FALSE);
    ShowWindow(box, SW_SHOW);
    SetForegroundWindow(box);

    MSG message;
    while (answer == 0 && IsWindow(box)) {
        // WM_QUIT is posted again so the outer loop still sees it, and the answer stays 0.
        if (!GetMessageW(&message, nullptr, 0, 0)) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        // IsDialogMessageW dispatches the box's own messages itself; only messages for other
        // windows are translated and dispatched here.
        if (!IsDialogMessageW(box, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (ownerWasEnabled)
        EnableWindow(ownerTop, TRUE);
    if (IsWindow(box))
        DestroyWindow(box);
    if (ownerTop != nullptr && IsWindow(ownerTop))
        SetForegroundWindow(ownerTop);
    // The result is 0 when the box could not be made, was destroyed without an answer, or the loop
    // saw WM_QUIT.
    return answer;
}

// ---- common controls, icons, modules -----------------------------------------------

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* init)
{
    // dwSize must equal the structure's size exactly.
    if (init == nullptr || init->dwSize != sizeof(INITCOMMONCONTROLSEX))
        return FALSE;
    {
        Records& r = TheRecords();
        std::lock_guard<std::mutex> hold(r.lock);  // guards the records
        // The call is recorded under the lock, and the lock is released before the classes are
        // registered.
        r.commonControlInits.push_back(init->dwICC);
    }
    EnsureClasses();
    // Only ICC_BAR_CLASSES registers anything beyond the standard classes; other flags are only
    // recorded.
    if (init->dwICC & ICC_BAR_CLASSES)
        ui_headless::RegisterTrackbarClass();
    return TRUE;
}

HICON WINAPI LoadIconW(HINSTANCE, LPCWSTR name)
{
    if (!IS_INTRESOURCE(name))
        return nullptr;
    int id = static_cast<int>(reinterpret_cast<ULONG_PTR>(name));
    const ui_resources::ResourceSet& set = UiProgramResources();
    for (int i = 0; i < set.iconCount; ++i)
        if (set.iconIds[i] == id)
            return reinterpret_cast<HICON>(static_cast<ULONG_PTR>(0x10000 + id));
    return nullptr;
}

HANDLE WINAPI LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int, int, UINT)
{
    // Only icons load; other types give null, and the size and flags are not used.
    return type == IMAGE_ICON ? static_cast<HANDLE>(LoadIconW(instance, name)) : nullptr;
}

int WINAPI GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    default: return 0;
    }
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name)
{
    // Only the program's own module (a null name) has a handle; any named module gives null.
    return name == nullptr ? reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x400000)) : nullptr;
}

// ---- test hooks ---------------------------------------------------------------------

bool ui_headless_test::MessageBoxType(HWND box, UINT* type)
{
    DialogState state;
    // Only message boxes report a type.
    if (!FindDialogState(box, &state) || !state.isMessageBox)
        return false;
    if (type != nullptr)
        *type = state.boxType;
    return true;
}

std::vector<DWORD> ui_headless_test::CommonControlInits()
{
    Records& r = TheRecords();
    std::lock_guard<std::mutex> hold(r.lock);  // guards the records
    // The list is copied out under the lock.
    return r.commonControlInits;
}

void ui_headless_test::ClearRecords()
{
    Records& r = TheRecords();
    std::lock_guard<std::mutex> hold(r.lock);  // guards the records
    // Only the common-control records are cleared; dialog records remain.
    r.commonControlInits.clear();
}
