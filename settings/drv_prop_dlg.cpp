#include "drv_prop_dlg.h"

#include "buffer_size.h"
#include "product_texts.h"
#include "resource.h"
#include "settings_copy.h"
#include "strings/string_ids.h"

#include <cstring>
#include <vector>

namespace {

// Controls whose template text is replaced from the string table at start, so that the
// dialog speaks the user's language; the templates exist once, without language.
struct ControlText {
    int controlId;
    UINT stringId;
};
const ControlText kStartTexts[] = {
    {IDC_GRP_BUF_SIZE, IDS_GRP_BUF_SIZE},
    {IDC_STC_MIN, IDS_ABB_MIN},
    {IDC_STC_MAX, IDS_ABB_MAX},
    {IDC_GRP_PERFORMANCE, IDS_GRP_PERFORMANCE},
    {IDC_STC_REALTIME, IDS_LBL_REAL_TIME},
    {IDC_STC_STABILITY, IDS_LBL_STABILITY},
    {IDC_GRP_ASIO, IDS_GRP_ASIO},
    {IDC_STC_BUF_SIZE_LABEL, IDS_LBL_ASIO_BUF_SIZE},
    {IDC_STC_STEINBERG, IDS_STATIC_STEINBERG},
    {IDC_GRP_WINSOUND, IDS_GRP_WIN_SOUND},
    {IDC_CHK_MATCH, IDS_CHK_MATCH_RATE},
    {IDC_BTN_DEFAULT, IDS_DEFAULT},
    {IDC_BTN_REVERT, IDS_REVERT},
    {IDC_BTN_APPLY, IDS_APPLY},
    {IDC_BTN_README, IDS_README},
    {IDC_BTN_CLOSE, IDS_CLOSE},
};

constexpr int kTickLabelCount = IDC_TICK_LABEL_LAST - IDC_TICK_LABEL_FIRST + 1;
// How long a device that answered a write with "taken later" gets to let go before it
// is asked whether it is still in use.
constexpr DWORD kBusyRecheckMs = 100;

CString Repeated(WCHAR letter, int count)
{
    std::vector<WCHAR> text(static_cast<size_t>(count > 0 ? count : 0) + 1, letter);
    text.back() = 0;
    return CString(text.data());
}

}  // namespace

BEGIN_MESSAGE_MAP(CDrvPropDlg, CDialog)
    ON_WM_TIMER()
    ON_WM_HSCROLL()
    ON_BN_CLICKED(IDC_BTN_APPLY, &CDrvPropDlg::OnApply)
    ON_BN_CLICKED(IDC_BTN_DEFAULT, &CDrvPropDlg::OnDefault)
    ON_BN_CLICKED(IDC_CHK_MATCH, &CDrvPropDlg::OnMatchClicked)
    ON_BN_CLICKED(IDC_BTN_README, &CDrvPropDlg::OnReadme)
    ON_CBN_SELCHANGE(IDC_CMB_DEVICE, &CDrvPropDlg::OnDeviceChanged)
    ON_CBN_DROPDOWN(IDC_CMB_FREQ, &CDrvPropDlg::OnFreqDropDown)
    ON_CBN_CLOSEUP(IDC_CMB_FREQ, &CDrvPropDlg::OnFreqCloseUp)
    ON_CBN_SELCHANGE(IDC_CMB_FREQ, &CDrvPropDlg::OnFreqChanged)
END_MESSAGE_MAP()

CDrvPropDlg::CDrvPropDlg(CWnd* parent) : CDialog(IDD_DRVPROP_DIALOG, parent)
{
    FillDevicePathTable(&m_devicePaths);
    SetDefaultCopy(&m_current);
    SetDefaultCopy(&m_saved);
    std::memset(&m_clockStatus, 0, sizeof(m_clockStatus));
}

void CDrvPropDlg::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_BTN_APPLY, m_btnApply);
    DDX_Control(exchange, IDC_SLD_LATENCY, m_slider);
    DDX_Control(exchange, IDC_CMB_DEVICE, m_cmbDevList);
    DDX_Control(exchange, IDC_CMB_FREQ, m_cmbFreqList);
    DDX_Control(exchange, IDC_BTN_README, m_btnReadme);
    DDX_Check(exchange, IDC_CHK_MATCH, m_match);
}

// ---------------------------------------------------------------------------
// Start

BOOL CDrvPropDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (!ReadSettingsAtStart()) {
        EndForMissingDevice();
        return TRUE;
    }
    m_cmbDevList.SetDevicePaths(&m_devicePaths);
    m_cmbFreqList.SetDevicePaths(&m_devicePaths);
    m_cmbDevList.SetProductName(kProductName);
    m_cmbDevList.ForgetPresence();
    m_cmbFreqList.ForgetAvailability();
    m_selectedDevice = kNoDevice;

    SetStartTexts();
    ShowRecordInControls();
    m_btnApply.EnableWindow(FALSE);
    m_btnReadme.EnableWindow(ReadmeExists());

    RefreshDevicesAndFrequency();
    UpdateSizeTextAndMeters();
    PlaceTickMarksAndLabels();
    StartRefreshTimer();
    return TRUE;
}

bool CDrvPropDlg::ReadSettingsAtStart()
{
    NxSettingsRecord record;
    std::memset(&record, 0, sizeof(record));
    PresetSettingsDefaults(&record);
    const bool read = ReadSettings(m_devicePaths, &record);
    CopyKeptPart(&m_current, record);
    // A reply without the valid mark carries no settings: the device is not ready.
    if (!read || record.status == 0)
        return false;
    CopyKeptPart(&m_saved, record);
    return true;
}

void CDrvPropDlg::SetStartTexts()
{
    SetWindowText(LoadWindowTitle());
    SetDlgItemText(IDC_STC_VERSION, LoadVersionLine());
    CString copyright;
    if (LoadCopyrightLine(&copyright))
        SetDlgItemText(IDC_STC_COPYRIGHT, copyright);
    for (const ControlText& entry : kStartTexts) {
        CWnd* control = GetDlgItem(entry.controlId);
        CString text;
        if (control != nullptr && text.LoadString(entry.stringId))
            control->SetWindowText(text);
    }
}

// ---------------------------------------------------------------------------
// Record transfers

void CDrvPropDlg::ShowRecordInControls()
{
    const ControlValues values = PrepareCopyForControls(&m_current);
    m_slider.SetRange(kSliderMin, kSliderMax, TRUE);
    m_slider.SetPos(values.level);
    m_match = values.match ? 1 : 0;
    UpdateData(FALSE);
}

void CDrvPropDlg::ReadControlsIntoRecord()
{
    UpdateData(TRUE);
    StoreControlValues(&m_current, m_slider.GetPos(), m_match != 0);
}

// ---------------------------------------------------------------------------
// Apply, Close, Revert, Default

void CDrvPropDlg::OnApply()
{
    if (CountPresentDevices(m_devicePaths) == 0) {
        EndForMissingDevice();
        return;
    }
    m_btnApply.EnableWindow(FALSE);
    // Through the dialog manager, so that the default-button look follows the focus.
    GotoDlgCtrl(GetDlgItem(IDC_BTN_CLOSE));
    if (!ApplyProcedure())
        return;
    CopyKeptPart(&m_saved, m_current);
}

bool CDrvPropDlg::ApplyProcedure()
{
    ReadControlsIntoRecord();
    NxSettingsRecord record;
    std::memset(&record, 0, sizeof(record));
    CopyKeptPart(&record, m_current);
    if (!WriteSettings(m_devicePaths, &record)) {
        EndForMissingDevice();
        return false;
    }
    switch (record.status) {
    case kVerdictTakenLater:
        // The device takes the settings once its applications let go; if one still holds
        // it, the user must know to quit it.
        Sleep(kBusyRecheckMs);
        WarnIfAnyDeviceBusy();
        break;
    case kVerdictPowerCycle:
        ShowMessage(IDS_CONF_MIDI, MB_OK | MB_ICONWARNING);
        break;
    default:
        break;
    }
    return true;
}

void CDrvPropDlg::OnOK()
{
    // Nothing may run behind the question or its follow-up messages.
    StopRefreshTimer();
    ReadControlsIntoRecord();
    if (SettingsCopiesEqual(m_current, m_saved)) {
        WarnIfAnyDeviceBusy();
    } else if (AfxMessageBox(IDS_CONF_APPLY, MB_YESNO | MB_ICONQUESTION) == IDYES) {
        if (!ApplyProcedure())
            return;  // the dialog has ended for want of a device
    }
    CDialog::OnOK();
}

void CDrvPropDlg::OnCancel()
{
    // Revert: the dialog stays open whatever asked to cancel it.
    CopyKeptPart(&m_current, m_saved);
    ShowRecordInControls();
    m_btnApply.EnableWindow(FALSE);
}

void CDrvPropDlg::OnDefault()
{
    BoundLevelValues(&m_current, m_current.latencyLevel);
    m_slider.SetRange(kSliderMin, kSliderMax, FALSE);
    m_slider.SetPos(kDefaultLatencyLevel);
    m_match = 1;
    UpdateData(FALSE);
    ReadControlsIntoRecord();
    m_btnApply.EnableWindow(TRUE);
}

void CDrvPropDlg::OnMatchClicked()
{
    m_btnApply.EnableWindow(TRUE);
}

void CDrvPropDlg::OnReadme()
{
    OpenReadme();
}

void CDrvPropDlg::EndForMissingDevice()
{
    ShowMessage(IDS_CONF_NO_DEV, MB_OK | MB_ICONWARNING);
    StopRefreshTimer();
    EndDialog(IDCANCEL);
}

void CDrvPropDlg::ShowMessage(UINT textId, UINT type)
{
    AfxMessageBox(textId, type);
}

void CDrvPropDlg::WarnIfAnyDeviceBusy()
{
    if (IsAnyDeviceBusy(m_devicePaths))
        ShowMessage(IDS_CONF_WAVE, MB_OK | MB_ICONWARNING);
}

// ---------------------------------------------------------------------------
// Input filter, timer, slider

BOOL CDrvPropDlg::PreTranslateMessage(MSG* message)
{
    // The wheel would move the slider or the lists without the user meaning to change
    // a setting: no control of this dialog takes it.
    if (message->message == WM_MOUSEWHEEL || message->message == WM_MOUSEHWHEEL)
        return TRUE;
    return CDialog::PreTranslateMessage(message);
}

void CDrvPropDlg::StartRefreshTimer()
{
    m_refreshTimer = SetTimer(kRefreshTimerId, kRefreshMs);
}

void CDrvPropDlg::StopRefreshTimer()
{
    if (m_refreshTimer != 0) {
        KillTimer(m_refreshTimer);
        m_refreshTimer = 0;
    }
}

void CDrvPropDlg::OnTimer(UINT_PTR id)
{
    if (id != kRefreshTimerId) {
        CDialog::OnTimer(id);
        return;
    }
    RefreshDevicesAndFrequency();
    UpdateSizeTextAndMeters();
}

void CDrvPropDlg::OnHScroll(UINT code, UINT position, CScrollBar* scrollBar)
{
    if (scrollBar == nullptr || scrollBar->GetSafeHwnd() != m_slider.GetSafeHwnd()) {
        // Only the slider scrolls in this dialog; anything else is the framework's.
        CDialog::OnHScroll(code, position, scrollBar);
        return;
    }
    // Bounds and level mode follow when the controls are next read into the record.
    m_current.latencyLevel = ClampLatencyLevel(m_slider.GetPos());
    UpdateSizeTextAndMeters();
    m_btnApply.EnableWindow(TRUE);
}

// ---------------------------------------------------------------------------
// Devices and frequencies

void CDrvPropDlg::OnDeviceChanged()
{
    const int item = m_cmbDevList.GetCurSel();
    m_selectedDevice = item == CB_ERR ? kNoDevice : static_cast<int>(m_cmbDevList.GetItemData(item));
    RefreshDevicesAndFrequency();
}

void CDrvPropDlg::OnFreqDropDown()
{
    // The list must not be rebuilt under the user's hand.
    StopRefreshTimer();
}

void CDrvPropDlg::OnFreqCloseUp()
{
    StartRefreshTimer();
}

void CDrvPropDlg::OnFreqChanged()
{
    const int item = m_cmbFreqList.GetCurSel();
    if (item == CB_ERR)
        return;
    // Sent at once: a frequency is the device's state, not a setting that waits for Apply.
    const DWORD rate = static_cast<DWORD>(m_cmbFreqList.GetItemData(item));
    SetDeviceSampleRate(m_devicePaths, m_selectedDevice, rate);
}

void CDrvPropDlg::RefreshDevicesAndFrequency()
{
    if (m_cmbDevList.Refresh())
        m_selectedDevice = m_cmbDevList.ChooseDevice(m_selectedDevice);

    const bool selected = m_selectedDevice != kNoDevice;
    if (m_cmbDevList.IsWindowEnabled() != (selected ? TRUE : FALSE))
        m_cmbDevList.EnableWindow(selected);
    if (m_cmbFreqList.IsWindowEnabled() != (selected ? TRUE : FALSE))
        m_cmbFreqList.EnableWindow(selected);
    if (!selected) {
        CWnd* clock = GetDlgItem(IDC_STC_CLOCK);
        if (clock != nullptr && clock->IsWindowVisible()) {
            clock->EnableWindow(FALSE);
            SetTextIfChanged(IDC_STC_CLOCK, _T("---"));
        }
        return;
    }
    if (m_selectedDevice < 0 || m_selectedDevice >= kDevicePathCount)
        return;
    if (!ReadClockStatus(m_devicePaths, m_selectedDevice, &m_clockStatus))
        return;
    m_cmbFreqList.Refresh(m_selectedDevice);
    m_cmbFreqList.ChooseFrequency(static_cast<DWORD>(m_clockStatus.rateSetting));
    ShowClockStatus();
}

void CDrvPropDlg::ShowClockStatus()
{
    CWnd* clock = GetDlgItem(IDC_STC_CLOCK);
    if (clock == nullptr || !clock->IsWindowVisible() || !clock->IsWindowEnabled())
        return;
    CString text;
    if (m_clockStatus.externalClock == 0)
        text.LoadString(IDS_CLOCK_INTERNAL);
    else if (m_clockStatus.clockLocked != 0)
        text.Format(IDS_CLOCK_EXTERNAL, static_cast<int>(m_clockStatus.runningRate));
    else
        text.LoadString(IDS_CLOCK_UNLOCK);
    SetTextIfChanged(IDC_STC_CLOCK, text);
}

// ---------------------------------------------------------------------------
// Buffer size text, meters, tick marks

void CDrvPropDlg::UpdateSizeTextAndMeters()
{
    DWORD rate = 0;
    if (!GetDisplaySampleRate(m_devicePaths, &rate)) {
        CString none;
        none.LoadString(IDS_BUF_SIZE_NONE);
        SetTextIfChanged(IDC_STC_BUF_SIZE, none);
        return;
    }
    CString size;
    size.Format(IDS_BUF_SIZE_FMT, static_cast<int>(BufferSizeForLevel(rate, m_current.latencyLevel)),
                static_cast<int>(rate));
    SetTextIfChanged(IDC_STC_BUF_SIZE, size);

    const int rangeMax = m_slider.GetRangeMax();
    const int position = m_slider.GetPos();
    SetTextIfChanged(IDC_METER_REALTIME, Repeated('O', RealTimeMeterLength(rangeMax, position)));
    SetTextIfChanged(IDC_METER_STABILITY, Repeated('O', StabilityMeterLength(position)));
}

void CDrvPropDlg::PlaceTickMarksAndLabels()
{
    m_slider.ClearTics(FALSE);
    const int rangeMax = m_slider.GetRangeMax();
    for (int position = 0; position <= rangeMax; ++position)
        m_slider.SetTic(position);

    for (int k = 0; k < kTickLabelCount; ++k) {
        CWnd* label = GetDlgItem(IDC_TICK_LABEL_FIRST + k);
        if (label == nullptr)
            continue;
        if (k > rangeMax)
            label->ShowWindow(SW_HIDE);
        else
            CentreUnderTick(label, k);
    }
    if (CWnd* mark = GetDlgItem(IDC_STC_DEFAULT_MARK))
        CentreUnderTick(mark, kDefaultLatencyLevel);
}

void CDrvPropDlg::CentreUnderTick(CWnd* label, int tick)
{
    POINT tickPoint = {TickClientX(tick), 0};
    m_slider.ClientToScreen(&tickPoint);
    CRect rect;
    label->GetWindowRect(rect);
    const LONG width = rect.Width();
    rect.left = CentredLabelLeft(tickPoint.x, width);
    rect.right = rect.left + width;
    ScreenToClient(rect);
    label->MoveWindow(rect);
}

LONG CDrvPropDlg::TickClientX(int tick) const
{
    // The trackbar reports the x of the ticks it was given (TBM_GETTIC / TBM_GETTICPOS);
    // the platform may keep the end ticks to itself, so those are found one spacing
    // beyond the ticks it reports.
    std::vector<TickSample> samples;
    for (int index = 0; index < 64; ++index) {
        const int position = m_slider.GetTic(index);
        const int x = m_slider.GetTicPos(index);
        if (position < 0 || x < 0)
            break;
        samples.push_back(TickSample{position, x});
    }
    LONG x = 0;
    if (TickXFromSamples(samples.data(), static_cast<int>(samples.size()), tick, &x))
        return x;
    // Without two reported ticks: the channel spans the range, as the trackbar draws it.
    CRect channel;
    CRect thumb;
    m_slider.GetChannelRect(channel);
    m_slider.GetThumbRect(thumb);
    const int rangeMin = m_slider.GetRangeMin();
    const int range = m_slider.GetRangeMax() - rangeMin;
    const LONG first = channel.left + thumb.Width() / 2;
    const LONG span = channel.Width() - thumb.Width();
    return range > 0 ? first + span * (tick - rangeMin) / range : first;
}

void CDrvPropDlg::SetTextIfChanged(int id, const CString& text)
{
    CWnd* control = GetDlgItem(id);
    if (control == nullptr)
        return;
    CString shown;
    control->GetWindowText(shown);
    if (shown != text)
        control->SetWindowText(text);
}
