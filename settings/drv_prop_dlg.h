// CDrvPropDlg: the main settings dialog (template 187), shown when a device is present.
// It reads the driver settings record from the first device that answers when it starts;
// without an answer it says so and ends.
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

    NxSettingsRecord m_current{};  // what the controls show
    NxSettingsRecord m_saved{};    // what was last read from or written to the devices

    DECLARE_MESSAGE_MAP()
};
