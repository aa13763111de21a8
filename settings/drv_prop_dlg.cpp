#include "drv_prop_dlg.h"

#include "product_texts.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CDrvPropDlg, CDialog)
END_MESSAGE_MAP()

CDrvPropDlg::CDrvPropDlg(CWnd* parent) : CDialog(IDD_DRVPROP_DIALOG, parent) {}

BOOL CDrvPropDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadWindowTitle());
    return TRUE;
}
