// CDrvPropDlg: the main settings dialog (template 187), shown when a device is present.
#pragma once

#include "afxui.h"
#include "device_access.h"

class CDrvPropDlg : public CDialog {
public:
    explicit CDrvPropDlg(CWnd* parent = nullptr);

    // Filled by start-up before the dialog runs; every request opens a path of it anew.
    DevicePathTable m_devicePaths{};

protected:
    BOOL OnInitDialog() override;

    DECLARE_MESSAGE_MAP()
};
