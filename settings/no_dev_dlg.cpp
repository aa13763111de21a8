#include "no_dev_dlg.h"

#include "product_texts.h"
#include "resource.h"
#include "strings/string_ids.h"

namespace {

// Controls whose template text is replaced from the string table at start.
struct ControlText {
    int controlId;
    UINT stringId;
};
const ControlText kStartTexts[] = {
    {IDC_STC_NODEV, IDS_STR_NO_DEV},
    {IDC_BTN_README, IDS_README},
    {IDOK, IDS_OK},
};

}  // namespace

// OK and Escape end the dialog through the framework's own OnOK and OnCancel.
BEGIN_MESSAGE_MAP(CDrvPropNoDevDlg, CDialog)
    ON_BN_CLICKED(IDC_BTN_README, &CDrvPropNoDevDlg::OnReadme)
END_MESSAGE_MAP()

CDrvPropNoDevDlg::CDrvPropNoDevDlg(CWnd* parent)
    : CDialog(IDD_NODEV_DIALOG, parent), m_hIcon(AfxLoadProgramIcon(IDR_MAINFRAME, FALSE))
{
}

BOOL CDrvPropNoDevDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    ModifyStyle(WS_SYSMENU, 0);
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    SetWindowText(LoadWindowTitle());
    for (const ControlText& entry : kStartTexts) {
        CWnd* control = GetDlgItem(entry.controlId);
        CString text;
        if (control != nullptr && text.LoadString(entry.stringId))
            control->SetWindowText(text);
    }
    if (CWnd* readme = GetDlgItem(IDC_BTN_README))
        readme->EnableWindow(ReadmeExists());
    return TRUE;
}

void CDrvPropNoDevDlg::OnReadme()
{
    OpenReadme();
}
