#include "drv_prop_dlg.h"

#include "product_texts.h"
#include "resource.h"
#include "settings_copy.h"
#include "strings/string_ids.h"

BEGIN_MESSAGE_MAP(CDrvPropDlg, CDialog)
END_MESSAGE_MAP()

CDrvPropDlg::CDrvPropDlg(CWnd* parent) : CDialog(IDD_DRVPROP_DIALOG, parent)
{
    SetDefaultCopy(&m_current);
    SetDefaultCopy(&m_saved);
}

BOOL CDrvPropDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    NxSettingsRecord read{};
    SetDefaultCopy(&read);
    const bool answered = ReadSettings(m_devicePaths, &read);
    CopyKeptPart(&m_current, read);
    if (!answered || read.status == 0) {
        AfxMessageBox(IDS_CONF_NO_DEV, MB_OK | MB_ICONWARNING);
        EndDialog(IDCANCEL);
        return TRUE;
    }
    CopyKeptPart(&m_saved, read);

    SetWindowText(LoadWindowTitle());
    return TRUE;
}
