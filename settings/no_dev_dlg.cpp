#include "no_dev_dlg.h"

#include "product_texts.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CDrvPropNoDevDlg, CDialog)
END_MESSAGE_MAP()

CDrvPropNoDevDlg::CDrvPropNoDevDlg(CWnd* parent) : CDialog(IDD_NODEV_DIALOG, parent) {}

BOOL CDrvPropNoDevDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadWindowTitle());
    return TRUE;
}
