// The main settings dialog (template 187): reads the driver settings from the first device
// that answers, shows the latency level, the match option, the devices and the sampling
// frequency, and writes the settings to every device on Apply or, after a question, on
// Close. Revert returns to what was last read or written; Default sets the defaults
// without writing them. Its refresh timer is the program's only periodic activity.
#pragma once

#include "afxui.h"
#include "combo_lists.h"
#include "device_access.h"
#include "nxkd_requests.h"

class CDrvPropDlg : public CDialog {
public:
    explicit CDrvPropDlg(CWnd* parent = nullptr);

    // Filled by start-up before the dialog runs; every request opens a path from it.
    DevicePathTable m_devicePaths;

    static constexpr UINT_PTR kRefreshTimerId = 1;
    static constexpr UINT kRefreshMs = 330;

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnOK() override;      // Close
    void OnCancel() override;  // Revert (the button, Escape, a close request from outside)
    BOOL PreTranslateMessage(MSG* message) override;

    void OnTimer(UINT_PTR id);
    void OnHScroll(UINT code, UINT position, CScrollBar* scrollBar);
    void OnApply();
    void OnDefault();
    void OnMatchClicked();
    void OnReadme();
    void OnDeviceChanged();
    void OnFreqDropDown();
    void OnFreqCloseUp();
    void OnFreqChanged();

    DECLARE_MESSAGE_MAP()

private:
    // Start sequence pieces.
    bool ReadSettingsAtStart();
    void SetStartTexts();
    // Record transfers between the current copy and the controls.
    void ShowRecordInControls();
    void ReadControlsIntoRecord();
    // Writes the current copy to every device; false when the dialog had to end because
    // no device took it.
    bool ApplyProcedure();
    // Message 33089 and the end of the dialog: the devices are gone.
    void EndForMissingDevice();
    void ShowMessage(UINT textId, UINT type);
    void WarnIfAnyDeviceBusy();

    void StartRefreshTimer();
    void StopRefreshTimer();

    // Device list, frequency list and (hidden) clock field.
    void RefreshDevicesAndFrequency();
    void ShowClockStatus();
    // Buffer size text and the two meters; tick marks and their labels.
    void UpdateSizeTextAndMeters();
    void PlaceTickMarksAndLabels();
    void CentreUnderTick(CWnd* label, int tick);
    LONG TickClientX(int tick) const;
    // Sets a control's text only when it differs from what it shows, so polling never
    // makes it flicker.
    void SetTextIfChanged(int id, const CString& text);

    NxSettingsRecord m_current;  // what the controls show (status word unused)
    NxSettingsRecord m_saved;    // what was last read from or written to the devices
    int m_match = 1;             // check box 1147, bound by the data exchange
    int m_selectedDevice = kNoDevice;
    NxClockStatusRecord m_clockStatus;
    UINT_PTR m_refreshTimer = 0;

    CButton m_btnApply;
    CSliderCtrl m_slider;
    CCmbDevList m_cmbDevList;
    CCmbFreqList m_cmbFreqList;
    CButton m_btnReadme;
};
