// CDrvPropNoDevDlg: the dialog shown when start-up finds no device (template 136). It says
// so, offers the README and ends with OK or Escape.
#pragma once

#include "afxui.h"

class CDrvPropNoDevDlg : public CDialog {
public:
    explicit CDrvPropNoDevDlg(CWnd* parent = nullptr);

protected:
    BOOL OnInitDialog() override;
    void OnReadme();

    DECLARE_MESSAGE_MAP()

private:
    HICON m_hIcon;  // the program icon, as large and as small icon of the window
};
