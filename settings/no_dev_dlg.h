// CDrvPropNoDevDlg: the dialog shown when start-up finds no device (template 136).
#pragma once

#include "afxui.h"

class CDrvPropNoDevDlg : public CDialog {
public:
    explicit CDrvPropNoDevDlg(CWnd* parent = nullptr);

protected:
    BOOL OnInitDialog() override;

    DECLARE_MESSAGE_MAP()
};
