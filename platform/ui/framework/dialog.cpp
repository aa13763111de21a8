// CDialog: modal dialogs from templates with a modal loop of the framework's own, data
// exchange, and the framework's message box.
#include "ui_backend.h"

#include <vector>

namespace {

// Modal dialogs now running, innermost last: the owner of AfxMessageBox's boxes.
std::vector<CDialog*>& RunningDialogs()
{
    // Allocated once and never freed, so the list stays usable for the whole process, including
    // during static destruction.
    static std::vector<CDialog*>* running = new std::vector<CDialog*>;
    return *running;
}

}  // namespace

// The OK and Cancel buttons' commands reach OnOK and OnCancel through this map.
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog()
{
    if (m_hWnd != nullptr)
        DestroyWindow();
}

// WM_INITDIALOG carries the CDialog pointer passed to CreateDialogParamW, so the object is
// attached before OnInitDialog runs. Later messages find the object through its handle. Messages
// with no object, or not handled, return FALSE and get default dialog processing.
INT_PTR CALLBACK CDialog::DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        CDialog* dialog = reinterpret_cast<CDialog*>(lParam);
        dialog->Attach(window);
        return dialog->OnInitDialog();
    }
    CWnd* object = CWnd::FromHandlePermanent(window);
    if (object == nullptr)
        return FALSE;
    LRESULT result = 0;
    return object->OnWndMsg(message, wParam, lParam, &result) ? TRUE : FALSE;
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    return CWnd::OnWndMsg(message, wParam, lParam, result);
}

INT_PTR CDialog::DoModal()
{
    HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr;
    m_ended = false;
    m_result = -1;
    // The dialog is pushed before creation, so a message box shown from OnInitDialog (after
    // Attach) is owned by this dialog.
    RunningDialogs().push_back(this);
    HWND window = ::CreateDialogParamW(ui_backend::ProgramInstance(), MAKEINTRESOURCEW(m_nIDTemplate), owner,
                                       &CDialog::DialogProcedure, reinterpret_cast<LPARAM>(this));
    if (window != nullptr) {
        // The owner is re-enabled only if this call disabled it, so a nested dialog does not
        // re-enable an owner an outer dialog has disabled.
        bool ownerWasEnabled = owner != nullptr && ::IsWindowEnabled(owner);
        if (ownerWasEnabled)
            ::EnableWindow(owner, FALSE);
        // EndDialog called during OnInitDialog skips showing the dialog and the loop.
        if (!m_ended) {
            ::ShowWindow(window, SW_SHOW);
            ::SetForegroundWindow(window);
            RunModalLoop();
        }
        if (ownerWasEnabled)
            ::EnableWindow(owner, TRUE);
        ::ShowWindow(window, SW_HIDE);
        DestroyWindow();
        AfxDropDeadWindows();
    } else if (m_hWnd != nullptr) {
        Detach();  // the template's creation failed after WM_INITDIALOG
    }
    // Every path pops exactly what it pushed, keeping the list nested.
    RunningDialogs().pop_back();
    // -1 means creation failed or the loop ended on WM_QUIT without EndDialog.
    return m_ended ? m_result : -1;
}

// Messages pass the PreTranslateMessage of the target window's object and of each of its
// parents up to the dialog before they are dispatched, so a dialog can filter what is
// posted to any of its controls.
bool CDialog::PreTranslateChain(MSG* message)
{
    // The walk stops at the dialog or at the first non-child window, so each window's own object
    // gets the first chance at a message.
    for (HWND w = message->hwnd; w != nullptr; w = ::GetParent(w)) {
        CWnd* object = CWnd::FromHandlePermanent(w);
        if (object != nullptr && object->PreTranslateMessage(message))
            return true;
        if (w == m_hWnd || !(::GetWindowLongPtrW(w, GWL_STYLE) & WS_CHILD))
            break;
    }
    return false;
}

void CDialog::RunModalLoop()
{
    MSG message;
    while (!m_ended) {
        if (!::GetMessageW(&message, nullptr, 0, 0)) {
            ::PostQuitMessage(static_cast<int>(message.wParam));  // for the loop outside
            break;
        }
        if (!PreTranslateChain(&message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

BOOL CDialog::PreTranslateMessage(MSG* message)
{
    // The keyboard interface of the dialog (Escape, Enter, Tab, mnemonics) for its own
    // messages.
    if (message->message >= WM_KEYFIRST && message->message <= WM_KEYLAST)
        return ::IsDialogMessageW(m_hWnd, message);
    return FALSE;
}

BOOL CDialog::OnInitDialog()
{
    // Pushes the member values into the controls. Returning TRUE asks the system to set the
    // default focus.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // The dialog closes only if the values are saved. UpdateData here always returns TRUE.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::GotoDlgCtrl(CWnd* control)
{
    // With lParam TRUE, WM_NEXTDLGCTL takes wParam as the handle of the control to focus.
    if (control != nullptr)
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control->m_hWnd), TRUE);
}

void CDialog::EndDialog(int result)
{
    // Only sets flags. RunModalLoop sees them after the current message has been dispatched.
    m_ended = true;
    m_result = result;
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange(this, saveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void DDX_Check(CDataExchange* exchange, int id, int& value)
{
    HWND control = ::GetDlgItem(exchange->m_pDlgWnd->m_hWnd, id);
    if (control == nullptr)
        return;
    // Saving reads BM_GETCHECK: 0 for unchecked, 1 for checked, 2 for indeterminate. A missing
    // control leaves value untouched.
    if (exchange->m_bSaveAndValidate)
        value = static_cast<int>(::SendMessageW(control, BM_GETCHECK, 0, 0));
    else
        ::SendMessageW(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control)
{
    // The control is attached on the first exchange only, and later exchanges keep it.
    if (control.m_hWnd != nullptr)
        return;
    control.Attach(::GetDlgItem(exchange->m_pDlgWnd->m_hWnd, id));
}

int AfxMessageBox(const WCHAR* text, UINT type, UINT)
{
    auto& running = RunningDialogs();
    // The innermost running dialog that has a window owns the box. With none, an unattached CWnd
    // shows it.
    for (auto it = running.rbegin(); it != running.rend(); ++it)
        if ((*it)->m_hWnd != nullptr)
            return (*it)->MessageBox(text, nullptr, type);
    CWnd none;
    return none.MessageBox(text, nullptr, type);
}

int AfxMessageBox(UINT textId, UINT type, UINT helpId)
{
    CString text;
    // If the string fails to load, the box shows empty text.
    text.LoadString(textId);
    return AfxMessageBox(text, type, helpId);
}

HICON AfxLoadProgramIcon(UINT id, BOOL smallIcon) { return ui_backend::LoadProgramIcon(id, smallIcon != FALSE); }
