// Each scenario starts the program on simulated devices, acts as a user does and checks
// what the user sees and which requests reached the devices.
#include "scenarios.h"

#include "nxkd_requests.h"
#include "resource.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ui_scenario {
namespace {

// These match the Win32 values of MB_ICONWARNING, MB_ICONQUESTION, MB_OK and MB_YESNO, and of
// IDOK, IDYES and IDNO.
constexpr unsigned kIconWarning = 0x30;
constexpr unsigned kIconQuestion = 0x20;
constexpr unsigned kButtonsOk = 0;
constexpr unsigned kButtonsYesNo = 4;
constexpr int kIdOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

const char kAskApply[] = "Apply configuration changes?";
const char kNoDevice[] = "To make settings, connect the device and then execute once again.";
const char kDeviceInUse[] =
    "Device currently used by another application.\nTo have settings take effect, quit all such "
    "applications, then restart the application.";
const char kPowerCycle[] = "To have settings changes take effect, switch the power off, then on again.";

// Offsets of the settings record.
constexpr int kOffsetLevel = 288;
constexpr int kOffsetIndependentRate = 296;
constexpr int kOffsetLevelMode = 316;
constexpr int kOffsetAdjustment1Enabled = 300;
constexpr int kOffsetAdjustment1 = 304;
constexpr int kOffsetAdjustment2Enabled = 308;
constexpr int kOffsetAdjustment2 = 312;

// Generous bound for what the refresh timer brings about: a few periods, so that a busy
// machine under Wine does not turn a late tick into a failure.
constexpr int kTickBoundMs = 3000;

// Reads a signed 32-bit little-endian value at offset. 05 00 00 00 gives 5. A record too short
// also gives -1, the same as a stored FF FF FF FF.
long Word(const std::vector<std::uint8_t>& bytes, int offset)
{
    if (bytes.size() < static_cast<size_t>(offset) + 4)
        return -1;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | bytes[static_cast<size_t>(offset + i)];
    return static_cast<long>(static_cast<std::int32_t>(value));
}

// Keeps only requests, not other log kinds, with the given code. A device of 0 matches every
// device.
std::vector<RequestLogEntry> Requests(UiDriver& driver, std::uint32_t code, int device = 0)
{
    std::vector<RequestLogEntry> matching;
    for (const RequestLogEntry& entry : driver.RequestLog()) {
        if (entry.kind == RequestLogEntry::Request && entry.code == code &&
            (device == 0 || entry.device == device))
            matching.push_back(entry);
    }
    return matching;
}

size_t CountRequests(UiDriver& driver, std::uint32_t code, int device = 0)
{
    return Requests(driver, code, device).size();
}

// Whether `code` was requested after the last `after` request (both present).
bool RequestedAfter(UiDriver& driver, std::uint32_t after, std::uint32_t code)
{
    // Every `after` request clears seenCode. A sequence of SET, GET_CLIENT_ACTIVE, SET therefore
    // gives false, because only requests after the last `after` count.
    bool seenAfter = false;
    bool seenCode = false;
    for (const RequestLogEntry& entry : driver.RequestLog()) {
        if (entry.kind != RequestLogEntry::Request)
            continue;
        if (entry.code == after) {
            seenAfter = true;
            seenCode = false;
        } else if (entry.code == code && seenAfter) {
            seenCode = true;
        }
    }
    return seenCode;
}

std::vector<std::string> ItemTexts(UiDriver& driver, int controlId)
{
    std::vector<std::string> texts;
    for (const ComboItem& item : driver.ComboItems(controlId))
        texts.push_back(item.text);
    return texts;
}

// Returns -1 when no item is selected or the selection lies beyond the items, so a comparison with
// a real rate fails instead of indexing out of range.
std::intptr_t SelectedData(UiDriver& driver, int controlId)
{
    const int selection = driver.ComboSelection(controlId);
    const std::vector<ComboItem> items = driver.ComboItems(controlId);
    if (selection < 0 || static_cast<size_t>(selection) >= items.size())
        return -1;
    return items[static_cast<size_t>(selection)].data;
}

// Returns -1 when no item carries the data; PickComboItem is then given -1.
int ItemIndexWithData(UiDriver& driver, int controlId, std::intptr_t data)
{
    const std::vector<ComboItem> items = driver.ComboItems(controlId);
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].data == data)
            return static_cast<int>(i);
    }
    return -1;
}

// Reports the failure itself and returns false. Callers then return at once, because every later
// check would test a dialog that is not up.
bool StartMainDialog(UiDriver& driver)
{
    if (!driver.StartProgram()) {
        driver.Fail(__FILE__, __LINE__, "the program did not start");
        return false;
    }
    if (driver.CurrentDialog() != Dialog::Main) {
        driver.Fail(__FILE__, __LINE__, "the main dialog is not up");
        return false;
    }
    return true;
}

// A message box with this text, the caption of string 57344 (a single space), the icon
// and the buttons.
void ExpectMessageBox(UiDriver& driver, const char* file, int line, const char* text,
                      unsigned icon, unsigned buttons)
{
    MessageBoxInfo box;
    // Without a box, box holds nothing to compare, so the function stops after one failure.
    if (!driver.WaitForMessageBox(&box)) {
        driver.Fail(file, line, std::string("no message box; expected \"") + text + "\"");
        return;
    }
    // Each mismatch is reported on its own, so one run shows every field that differs.
    if (box.text != text)
        driver.Fail(file, line, "message box text \"" + box.text + "\", expected \"" + text + "\"");
    if (box.caption != " ")
        driver.Fail(file, line, "message box caption \"" + box.caption + "\"");
    if (box.icon != icon)
        driver.Fail(file, line, "message box icon " + std::to_string(box.icon));
    if (box.buttons != buttons)
        driver.Fail(file, line, "message box buttons " + std::to_string(box.buttons));
}
#define EXPECT_BOX(driver, text, icon, buttons) ExpectMessageBox(driver, __FILE__, __LINE__, text, icon, buttons)

// Close with nothing changed must end the program without asking anything.
void CloseWithoutQuestion(UiDriver& driver)
{
    driver.Click(IDC_BTN_CLOSE);
    UI_CHECK(driver, !driver.MessageBoxShown());
    UI_CHECK(driver, driver.WaitProgramEnd());
}

std::string SizeText(UiDriver& driver)
{
    return driver.Text(IDC_STC_BUF_SIZE);
}

// ---------------------------------------------------------------------------
// Main dialog: start, Close, Revert, Default, Apply

void OpenAndCloseUntouched(UiDriver& driver)
{
    SimDevice device;
    device.latencyLevel = 7;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    // The slider shows the device's level inside the range 0 to 9.
    UI_CHECK_EQ(driver, 7, driver.Slider(IDC_SLD_LATENCY).position);
    UI_CHECK_EQ(driver, 0, driver.Slider(IDC_SLD_LATENCY).rangeMin);
    UI_CHECK_EQ(driver, 9, driver.Slider(IDC_SLD_LATENCY).rangeMax);
    UI_CHECK(driver, !driver.IsEnabled(IDC_BTN_APPLY));
    UI_CHECK(driver, driver.IsChecked(IDC_CHK_MATCH));
    UI_CHECK_EQ(driver, std::string("BRIXEN Driver Settings"), driver.DialogTitle());
    UI_CHECK_EQ(driver, std::string("Revert"), driver.Text(IDC_BTN_REVERT));
    UI_CHECK_EQ(driver, std::string("Close"), driver.Text(IDC_BTN_CLOSE));
    // The settings are read once at start, from device 1.
    UI_CHECK_EQ(driver, size_t(1), CountRequests(driver, IOCTL_NXKD_GET_SETTINGS, 1));

    CloseWithoutQuestion(driver);
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
    // The device still holds 7, so closing wrote nothing back.
    UI_CHECK_EQ(driver, 7L, Word(driver.DeviceSettings(1), kOffsetLevel));
}

void CloseUntouchedWhileDeviceBusy(UiDriver& driver)
{
    SimDevice device;
    device.clientActive = true;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    driver.Click(IDC_BTN_CLOSE);
    EXPECT_BOX(driver, kDeviceInUse, kIconWarning, kButtonsOk);
    driver.AnswerMessageBox(kIdOk);
    UI_CHECK(driver, driver.WaitProgramEnd());
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
}

void SliderMovedAwayAndBack(UiDriver& driver)
{
    driver.PlugDevice(1);
    if (!StartMainDialog(driver))
        return;
    // Level 8 at the default 48000 Hz shows 1024 samples, and level 5 shows 256. Each text is
    // right-aligned in five places.
    driver.MoveSlider(IDC_SLD_LATENCY, 8);
    UI_CHECK(driver, driver.IsEnabled(IDC_BTN_APPLY));
    UI_CHECK_EQ(driver, std::string(" 1024 samples ( 48000 Hz)"), SizeText(driver));
    driver.MoveSlider(IDC_SLD_LATENCY, 5);
    UI_CHECK_EQ(driver, std::string("  256 samples ( 48000 Hz)"), SizeText(driver));
    UI_CHECK(driver, driver.IsEnabled(IDC_BTN_APPLY));  // Apply stays enabled ...
    CloseWithoutQuestion(driver);                       // ... but nothing changed
    // Close compares the slider with the stored level, not with the state of Apply, so moving back
    // to the stored level needs no question and no write.
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
}

void DefaultThenRevert(UiDriver& driver)
{
    SimDevice device;
    device.latencyLevel = 2;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    // Saved state: level 2 with the match option cleared.
    driver.Click(IDC_CHK_MATCH);
    UI_CHECK(driver, !driver.IsChecked(IDC_CHK_MATCH));
    UI_CHECK(driver, driver.IsEnabled(IDC_BTN_APPLY));
    driver.Click(IDC_BTN_APPLY);
    UI_CHECK(driver, !driver.MessageBoxShown());
    // With the match option cleared, the record carries 1 at the independent-rate offset.
    UI_CHECK_EQ(driver, 1L, Word(driver.DeviceSettings(1), kOffsetIndependentRate));
    UI_CHECK_EQ(driver, 1L, Word(driver.DeviceSettings(1), kOffsetLevelMode));  // level 2
    // Later request counts then cover only Default and Revert.
    driver.ClearRequestLog();

    driver.Click(IDC_BTN_DEFAULT);
    // Default only moves the controls, to level 5 with the match option checked. It enables Apply
    // and writes nothing.
    UI_CHECK_EQ(driver, 5, driver.Slider(IDC_SLD_LATENCY).position);
    UI_CHECK(driver, driver.IsChecked(IDC_CHK_MATCH));
    UI_CHECK(driver, driver.IsEnabled(IDC_BTN_APPLY));
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));

    driver.Click(IDC_BTN_REVERT);
    // Revert restores the saved state, level 2 with the option cleared, and keeps the dialog open.
    // Because that state equals the stored one, Apply is disabled again.
    UI_CHECK_EQ(driver, Dialog::Main, driver.CurrentDialog());
    UI_CHECK_EQ(driver, 2, driver.Slider(IDC_SLD_LATENCY).position);
    UI_CHECK(driver, !driver.IsChecked(IDC_CHK_MATCH));
    UI_CHECK(driver, !driver.IsEnabled(IDC_BTN_APPLY));
    CloseWithoutQuestion(driver);
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
    UI_CHECK_EQ(driver, 2L, Word(driver.DeviceSettings(1), kOffsetLevel));
}

// Apply with each verdict the devices can give; the follow-up message and the requests.
void ApplyVerdicts(UiDriver& driver)
{
    SimDevice device;
    device.latencyLevel = 5;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;

    // 0: taken, nothing more is asked.
    driver.MoveSlider(IDC_SLD_LATENCY, 3);
    driver.Click(IDC_BTN_APPLY);
    UI_CHECK(driver, !driver.MessageBoxShown());
    UI_CHECK(driver, !driver.IsEnabled(IDC_BTN_APPLY));
    // After a successful Apply, the focus moves to Close, since Apply has just been disabled.
    UI_CHECK_EQ(driver, IDC_BTN_CLOSE, driver.FocusedControl());
    std::vector<std::uint8_t> written = driver.DeviceSettings(1);
    UI_CHECK_EQ(driver, 3L, Word(written, kOffsetLevel));
    UI_CHECK_EQ(driver, 1L, Word(written, kOffsetLevelMode));
    // The match option is still checked from start, so the independent-rate word is 0.
    UI_CHECK_EQ(driver, 0L, Word(written, kOffsetIndependentRate));
    // For verdict 0, the device is not asked whether a client is active.
    UI_CHECK(driver, !RequestedAfter(driver, IOCTL_NXKD_SET_SETTINGS, IOCTL_NXKD_GET_CLIENT_ACTIVE));

    // 1 while the device is still busy: the in-use message; the refresh goes on behind it.
    driver.SetVerdict(1, 1);
    // SetVerdict and SetClientActive act on device 1 for the following requests, and each stays in
    // force until it is changed again.
    driver.SetClientActive(1, true);
    driver.MoveSlider(IDC_SLD_LATENCY, 6);
    driver.Click(IDC_BTN_APPLY);
    EXPECT_BOX(driver, kDeviceInUse, kIconWarning, kButtonsOk);
    UI_CHECK(driver, RequestedAfter(driver, IOCTL_NXKD_SET_SETTINGS, IOCTL_NXKD_GET_CLIENT_ACTIVE));
    // Counts the clock polls taken while the box is still open. A later poll proves that the
    // refresh timer keeps running behind the in-use message.
    const size_t pollsBefore = CountRequests(driver, IOCTL_NXKD_GET_CLOCK_STATUS);
    UI_CHECK(driver, driver.WaitUntil([&] {
        return CountRequests(driver, IOCTL_NXKD_GET_CLOCK_STATUS) > pollsBefore;
    }, kTickBoundMs));
    driver.AnswerMessageBox(kIdOk);
    UI_CHECK(driver, !driver.MessageBoxShown());
    // The write took place before the message: the device holds level 6 whatever the answer.
    UI_CHECK_EQ(driver, 6L, Word(driver.DeviceSettings(1), kOffsetLevel));

    // 1 and no longer busy when asked again: no message.
    driver.SetClientActive(1, false);
    driver.ClearRequestLog();
    driver.MoveSlider(IDC_SLD_LATENCY, 7);
    driver.Click(IDC_BTN_APPLY);
    UI_CHECK(driver, !driver.MessageBoxShown());
    // For verdict 1, the busy check is still made; it only finds no active client this time.
    UI_CHECK(driver, RequestedAfter(driver, IOCTL_NXKD_SET_SETTINGS, IOCTL_NXKD_GET_CLIENT_ACTIVE));
    UI_CHECK_EQ(driver, 7L, Word(driver.DeviceSettings(1), kOffsetLevel));

    // 2, and 3 counted as 2: the power-cycle message.
    for (long verdict : {2L, 3L}) {
        driver.SetVerdict(1, verdict);
        driver.ClearRequestLog();
        // Levels 8 and 9 keep each round a change, so Apply is enabled again.
        driver.MoveSlider(IDC_SLD_LATENCY, verdict == 2 ? 8 : 9);
        driver.Click(IDC_BTN_APPLY);
        EXPECT_BOX(driver, kPowerCycle, kIconWarning, kButtonsOk);
        driver.AnswerMessageBox(kIdOk);
        // Verdicts 2 and 3 skip the busy check.
        UI_CHECK(driver, !RequestedAfter(driver, IOCTL_NXKD_SET_SETTINGS, IOCTL_NXKD_GET_CLIENT_ACTIVE));
    }
    UI_CHECK_EQ(driver, 9L, Word(driver.DeviceSettings(1), kOffsetLevel));
    UI_CHECK_EQ(driver, Dialog::Main, driver.CurrentDialog());
    CloseWithoutQuestion(driver);
}

void ApplyWritesEveryDevice(UiDriver& driver)
{
    SimDevice first;
    // The first device asks for a power cycle, and the second for the busy check while it is busy.
    first.verdict = 2;
    SimDevice second;
    second.verdict = 1;
    second.clientActive = true;
    driver.PlugDevice(1, first);
    driver.PlugDevice(2, second);
    if (!StartMainDialog(driver))
        return;
    driver.MoveSlider(IDC_SLD_LATENCY, 4);
    driver.Click(IDC_BTN_APPLY);
    // 2 wins over 1: the power-cycle message, and no busy check.
    EXPECT_BOX(driver, kPowerCycle, kIconWarning, kButtonsOk);
    driver.AnswerMessageBox(kIdOk);
    // Apply writes each present device once, not only the selected one.
    UI_CHECK_EQ(driver, size_t(1), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS, 1));
    UI_CHECK_EQ(driver, size_t(1), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS, 2));
    UI_CHECK_EQ(driver, 4L, Word(driver.DeviceSettings(1), kOffsetLevel));
    UI_CHECK_EQ(driver, 4L, Word(driver.DeviceSettings(2), kOffsetLevel));
    // Nothing changed since, but the second device is still in use: the reminder.
    driver.Click(IDC_BTN_CLOSE);
    EXPECT_BOX(driver, kDeviceInUse, kIconWarning, kButtonsOk);
    driver.AnswerMessageBox(kIdOk);
    UI_CHECK(driver, driver.WaitProgramEnd());
    // The count is still two, so Close wrote nothing and only showed the reminder.
    UI_CHECK_EQ(driver, size_t(2), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
}

// A change, Close, and the question answered.
void CloseWithChanges(UiDriver& driver, bool yes)
{
    SimDevice device;
    device.latencyLevel = 5;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    driver.MoveSlider(IDC_SLD_LATENCY, 8);
    driver.Click(IDC_BTN_CLOSE);
    EXPECT_BOX(driver, kAskApply, kIconQuestion, kButtonsYesNo);
    // The refresh timer was stopped before the question: nothing polls behind it.
    const size_t requestsAtQuestion = driver.RequestLog().size();
    // Three refresh periods would bring at least one poll if the timer were still running.
    driver.LetTimePass(3 * UiDriver::kRefreshMs);
    UI_CHECK_EQ(driver, requestsAtQuestion, driver.RequestLog().size());
    driver.AnswerMessageBox(yes ? kIdYes : kIdNo);
    UI_CHECK(driver, !driver.MessageBoxShown());
    UI_CHECK(driver, driver.WaitProgramEnd());
    // Yes writes level 8 once, while No leaves the stored 5 and sends no write.
    UI_CHECK_EQ(driver, size_t(yes ? 1 : 0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
    UI_CHECK_EQ(driver, yes ? 8L : 5L, Word(driver.DeviceSettings(1), kOffsetLevel));
}

void CloseWithChangesAnsweredYes(UiDriver& driver)
{
    CloseWithChanges(driver, true);
}

void CloseWithChangesAnsweredNo(UiDriver& driver)
{
    CloseWithChanges(driver, false);
}

void ApplyAfterTheOnlyDeviceWasUnplugged(UiDriver& driver)
{
    driver.PlugDevice(1);
    if (!StartMainDialog(driver))
        return;
    driver.MoveSlider(IDC_SLD_LATENCY, 2);
    // The device goes away after the change, so Apply finds nothing to write to.
    driver.UnplugDevice(1);
    driver.Click(IDC_BTN_APPLY);
    EXPECT_BOX(driver, kNoDevice, kIconWarning, kButtonsOk);
    driver.AnswerMessageBox(kIdOk);
    // With no device left, the message ends the program.
    UI_CHECK(driver, driver.WaitProgramEnd());
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
}

// A keyboard user tabs to Apply, which takes the focus and the default-button look, and
// presses Enter: afterwards the focus is on Close, and so is the look, not left on the
// Apply button, which is disabled now.
void ApplyHandsTheDefaultButtonToClose(UiDriver& driver)
{
    driver.PlugDevice(1);
    if (!StartMainDialog(driver))
        return;
    UI_CHECK_EQ(driver, std::vector<int>{IDC_BTN_CLOSE}, driver.DefaultLookButtons());
    driver.MoveSlider(IDC_SLD_LATENCY, 3);
    // Bounded at 40 presses so that a focus order which never reaches Apply fails the check below
    // instead of looping forever.
    for (int presses = 0; presses < 40 && driver.FocusedControl() != IDC_BTN_APPLY; ++presses)
        driver.PressTab();
    UI_CHECK_EQ(driver, IDC_BTN_APPLY, driver.FocusedControl());
    UI_CHECK_EQ(driver, std::vector<int>{IDC_BTN_APPLY}, driver.DefaultLookButtons());
    driver.PressEnter();
    UI_CHECK(driver, !driver.MessageBoxShown());
    UI_CHECK(driver, !driver.IsEnabled(IDC_BTN_APPLY));
    UI_CHECK_EQ(driver, IDC_BTN_CLOSE, driver.FocusedControl());
    UI_CHECK_EQ(driver, std::vector<int>{IDC_BTN_CLOSE}, driver.DefaultLookButtons());
    // Enter does what the look promises: Close, nothing left to ask.
    driver.PressEnter();
    UI_CHECK(driver, !driver.MessageBoxShown());
    UI_CHECK(driver, driver.WaitProgramEnd());
    UI_CHECK_EQ(driver, 3L, Word(driver.DeviceSettings(1), kOffsetLevel));
}

// A level outside 0 to 9 read from a device (a damaged record) shows as one level
// everywhere: 5, the level the driver uses for such a record, on the slider, the meters and
// the size text. Closing asks, since the slider's level is not the stored one.
void DamagedLevelShowsTheDriversLevel(UiDriver& driver)
{
    SimDevice device;
    device.latencyLevel = 42;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    UI_CHECK_EQ(driver, 5, driver.Slider(IDC_SLD_LATENCY).position);
    // The meters fill 10 minus the level for real time and the level plus 1 for stability, so
    // level 5 shows 5 and 6 marks.
    UI_CHECK_EQ(driver, std::string("OOOOO"), driver.Text(IDC_METER_REALTIME));
    UI_CHECK_EQ(driver, std::string("OOOOOO"), driver.Text(IDC_METER_STABILITY));
    UI_CHECK_EQ(driver, std::string("  256 samples ( 48000 Hz)"), SizeText(driver));
    driver.Click(IDC_BTN_CLOSE);
    EXPECT_BOX(driver, kAskApply, kIconQuestion, kButtonsYesNo);
    driver.AnswerMessageBox(kIdNo);
    UI_CHECK(driver, driver.WaitProgramEnd());
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
    // Answering No leaves the damaged value on the device untouched.
    UI_CHECK_EQ(driver, 42L, Word(driver.DeviceSettings(1), kOffsetLevel));
}

void SettingsUnreadableAtStart(UiDriver& driver)
{
    SimDevice device;
    device.fail = {IOCTL_NXKD_GET_SETTINGS};
    driver.PlugDevice(1, device);
    // The program starts, but no main dialog comes up.
    UI_CHECK(driver, driver.StartProgram());
    EXPECT_BOX(driver, kNoDevice, kIconWarning, kButtonsOk);
    driver.AnswerMessageBox(kIdOk);
    UI_CHECK(driver, driver.WaitProgramEnd());
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
    // No clock polls at all: the refresh never started when the settings could not be read.
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_GET_CLOCK_STATUS));
}

void MouseWheelChangesNothing(UiDriver& driver)
{
    driver.PlugDevice(1);
    driver.PlugDevice(2);
    if (!StartMainDialog(driver))
        return;
    // Two devices give the device list an entry that a wheel turn could move to.
    const int freqSelection = driver.ComboSelection(IDC_CMB_FREQ);
    // Both directions, by single notches and by several, each turned and tilted on all three
    // controls.
    for (int notches : {3, -3, 1, -1}) {
        for (int id : {IDC_SLD_LATENCY, IDC_CMB_DEVICE, IDC_CMB_FREQ}) {
            driver.TurnWheel(id, notches);
            driver.TiltWheel(id, notches);
        }
    }
    UI_CHECK_EQ(driver, 5, driver.Slider(IDC_SLD_LATENCY).position);
    UI_CHECK_EQ(driver, 0, driver.ComboSelection(IDC_CMB_DEVICE));
    UI_CHECK_EQ(driver, freqSelection, driver.ComboSelection(IDC_CMB_FREQ));
    UI_CHECK(driver, !driver.IsEnabled(IDC_BTN_APPLY));
    // No frequency was set, so a wheel on the frequency list did not choose an item.
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SAMPLE_RATE));
    CloseWithoutQuestion(driver);
}

void EscapeAndOutsideCloseRevert(UiDriver& driver)
{
    driver.PlugDevice(1);
    if (!StartMainDialog(driver))
        return;
    // Escape with nothing changed leaves the dialog open.
    driver.PressEscape();
    UI_CHECK_EQ(driver, Dialog::Main, driver.CurrentDialog());
    driver.MoveSlider(IDC_SLD_LATENCY, 9);
    // Escape after a change reverts to the stored level 5 and disables Apply; it neither asks nor
    // closes.
    driver.PressEscape();
    UI_CHECK_EQ(driver, Dialog::Main, driver.CurrentDialog());
    UI_CHECK_EQ(driver, 5, driver.Slider(IDC_SLD_LATENCY).position);
    UI_CHECK(driver, !driver.IsEnabled(IDC_BTN_APPLY));
    driver.MoveSlider(IDC_SLD_LATENCY, 0);
    // A close request from outside the dialog acts like Escape: it reverts silently and stays
    // open.
    driver.CloseFromOutside();
    UI_CHECK_EQ(driver, Dialog::Main, driver.CurrentDialog());
    UI_CHECK_EQ(driver, 5, driver.Slider(IDC_SLD_LATENCY).position);
    UI_CHECK(driver, !driver.MessageBoxShown());
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
    // Enter is the Close button's.
    driver.PressEnter();
    UI_CHECK(driver, driver.WaitProgramEnd());
}

// Adjustment values beyond the level's limit, as a device may hold them: the record goes
// back bounded by the level it is written with (25 at level 8, 2 at level 0), and a value
// whose enable flag is clear as 0.
void AdjustmentBoundsByLevel(UiDriver& driver)
{
    SimDevice device;
    device.latencyLevel = 8;
    device.recordWords = {{kOffsetAdjustment1Enabled, 1}, {kOffsetAdjustment1, 30},
                          {kOffsetAdjustment2Enabled, 0}, {kOffsetAdjustment2, 30}};
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    // Level 8 first, then 0. The record sent each time is checked against the level it is written
    // with.
    for (int level : {8, 0}) {
        driver.ClearRequestLog();
        driver.MoveSlider(IDC_SLD_LATENCY, level);
        driver.Click(IDC_BTN_APPLY);
        UI_CHECK(driver, !driver.MessageBoxShown());
        const std::vector<RequestLogEntry> writes = Requests(driver, IOCTL_NXKD_SET_SETTINGS, 1);
        UI_CHECK_EQ(driver, size_t(1), writes.size());
        // Skips the field checks when no write was logged, rather than reading writes.back() from
        // an empty vector.
        if (writes.empty())
            continue;
        // The record as sent in the write request, not the device's stored copy.
        const std::vector<std::uint8_t>& sent = writes.back().in;
        UI_CHECK_EQ(driver, long(level), Word(sent, kOffsetLevel));
        UI_CHECK_EQ(driver, 1L, Word(sent, kOffsetAdjustment1Enabled));
        UI_CHECK_EQ(driver, level == 8 ? 25L : 2L, Word(sent, kOffsetAdjustment1));
        UI_CHECK_EQ(driver, 0L, Word(sent, kOffsetAdjustment2Enabled));
        UI_CHECK_EQ(driver, 0L, Word(sent, kOffsetAdjustment2));
    }
    CloseWithoutQuestion(driver);
}

// ---------------------------------------------------------------------------
// Device and frequency lists

void DeviceNamesAndChoice(UiDriver& driver)
{
    driver.PlugDevice(1);
    driver.PlugDevice(3);
    if (!StartMainDialog(driver))
        return;
    // Device 1 shows the bare name and device 3 shows the name with "(3)". Each item's data is the
    // device number less one, so 0 and 2.
    UI_CHECK(driver, ItemTexts(driver, IDC_CMB_DEVICE) == std::vector<std::string>({"BRIXEN", "BRIXEN(3)"}));
    const std::vector<ComboItem> devices = driver.ComboItems(IDC_CMB_DEVICE);
    if (devices.size() == 2) {
        UI_CHECK_EQ(driver, std::intptr_t(0), devices[0].data);
        UI_CHECK_EQ(driver, std::intptr_t(2), devices[1].data);
    }
    UI_CHECK_EQ(driver, 0, driver.ComboSelection(IDC_CMB_DEVICE));
    UI_CHECK(driver, driver.IsEnabled(IDC_CMB_DEVICE));
    UI_CHECK(driver, driver.IsEnabled(IDC_CMB_FREQ));

    // The user picks the second device: its clock is polled from then on.
    driver.PickComboItem(IDC_CMB_DEVICE, 1);
    UI_CHECK_EQ(driver, 1, driver.ComboSelection(IDC_CMB_DEVICE));
    // Cleared after the pick, so the polls counted next are the ones that followed the choice.
    driver.ClearRequestLog();
    UI_CHECK(driver, driver.WaitUntil([&] {
        return CountRequests(driver, IOCTL_NXKD_GET_CLOCK_STATUS, 3) > 0;
    }, kTickBoundMs));
    // Device 1 is no longer polled once device 3 is selected.
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_GET_CLOCK_STATUS, 1));

    // Unplugging the selected device selects the lowest present one at the next tick.
    driver.UnplugDevice(3);
    UI_CHECK(driver, driver.WaitUntil([&] {
        return ItemTexts(driver, IDC_CMB_DEVICE) == std::vector<std::string>({"BRIXEN"});
    }, kTickBoundMs));
    UI_CHECK_EQ(driver, 0, driver.ComboSelection(IDC_CMB_DEVICE));
    // The frequency list is kept here so that it can be compared once the last device is gone.
    const std::vector<std::string> rates = ItemTexts(driver, IDC_CMB_FREQ);

    // The last one gone: both lists disabled, the frequency list keeps its content.
    driver.UnplugDevice(1);
    UI_CHECK(driver, driver.WaitUntil([&] { return !driver.IsEnabled(IDC_CMB_DEVICE); }, kTickBoundMs));
    UI_CHECK(driver, !driver.IsEnabled(IDC_CMB_FREQ));
    UI_CHECK(driver, ItemTexts(driver, IDC_CMB_DEVICE).empty());
    UI_CHECK(driver, ItemTexts(driver, IDC_CMB_FREQ) == rates);
    // With no device, the size text shows dashes instead of a size and a rate.
    UI_CHECK_EQ(driver, std::string("--- samples (--- Hz)"), SizeText(driver));

    // Plugged in again: found within a tick, lists enabled again.
    driver.PlugDevice(2);
    UI_CHECK(driver, driver.WaitUntil([&] { return driver.IsEnabled(IDC_CMB_DEVICE); }, kTickBoundMs));
    UI_CHECK(driver, ItemTexts(driver, IDC_CMB_DEVICE) == std::vector<std::string>({"BRIXEN(2)"}));
    UI_CHECK_EQ(driver, 0, driver.ComboSelection(IDC_CMB_DEVICE));
    UI_CHECK(driver, driver.IsEnabled(IDC_CMB_FREQ));
    CloseWithoutQuestion(driver);
}

void OnlySecondDevice(UiDriver& driver)
{
    driver.PlugDevice(2);
    if (!StartMainDialog(driver))
        return;
    UI_CHECK(driver, ItemTexts(driver, IDC_CMB_DEVICE) == std::vector<std::string>({"BRIXEN(2)"}));
    UI_CHECK_EQ(driver, 0, driver.ComboSelection(IDC_CMB_DEVICE));
    // Device 2 alone still carries data 1: the data follows the device number, not the item's
    // position.
    UI_CHECK_EQ(driver, std::intptr_t(1), SelectedData(driver, IDC_CMB_DEVICE));
    CloseWithoutQuestion(driver);
}

void FrequencyListOfADevice(UiDriver& driver)
{
    SimDevice device;
    device.rates = {44100, 48000};
    device.sampleRate = 48000;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    const std::vector<ComboItem> items = driver.ComboItems(IDC_CMB_FREQ);
    // Each frequency is right-aligned in six places before " Hz", and each item carries its rate
    // as data.
    UI_CHECK(driver, ItemTexts(driver, IDC_CMB_FREQ) == std::vector<std::string>({" 44100 Hz", " 48000 Hz"}));
    if (items.size() == 2) {
        UI_CHECK_EQ(driver, std::intptr_t(44100), items[0].data);
        UI_CHECK_EQ(driver, std::intptr_t(48000), items[1].data);
    }
    // The device's rate, 48000, is the selected item.
    UI_CHECK_EQ(driver, 1, driver.ComboSelection(IDC_CMB_FREQ));
    // The first refresh asked the selected device for each listed frequency, in list order.
    const std::vector<RequestLogEntry> queries = Requests(driver, IOCTL_NXKD_QUERY_SAMPLE_RATE);
    // Seven rates are asked about. The list shows only those the device accepts, here 44100 and
    // 48000.
    const long listed[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800};
    UI_CHECK(driver, queries.size() >= 7);
    for (size_t i = 0; i < 7 && i < queries.size(); ++i) {
        UI_CHECK_EQ(driver, 1, queries[i].device);
        // The rate being asked about sits at offset 4 of the request.
        UI_CHECK_EQ(driver, listed[i], Word(queries[i].in, 4));
    }
    CloseWithoutQuestion(driver);
}

// A frequency the device does not take: the list returns to the device's setting.
void RefusedFrequencyChoice(UiDriver& driver)
{
    SimDevice device;
    device.sampleRate = 48000;
    device.fail = {IOCTL_NXKD_SET_SAMPLE_RATE};
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    UI_CHECK_EQ(driver, std::intptr_t(48000), SelectedData(driver, IDC_CMB_FREQ));
    driver.PickComboItem(IDC_CMB_FREQ, ItemIndexWithData(driver, IDC_CMB_FREQ, 44100));
    // The pick is sent to the device once. When the device refuses it, the next refresh puts the
    // selection back to the device's rate.
    UI_CHECK_EQ(driver, size_t(1), CountRequests(driver, IOCTL_NXKD_SET_SAMPLE_RATE, 1));
    UI_CHECK(driver, driver.WaitUntil([&] { return SelectedData(driver, IDC_CMB_FREQ) == 48000; }, kTickBoundMs));
    CloseWithoutQuestion(driver);
}

void ChosenFrequencyGoesToTheSelectedDeviceOnly(UiDriver& driver)
{
    driver.PlugDevice(1);
    driver.PlugDevice(2);
    if (!StartMainDialog(driver))
        return;
    driver.PickComboItem(IDC_CMB_DEVICE, 1);  // BRIXEN(2)
    // Waits for a tick after the pick, so that the frequency list shows the second device's rate
    // before the new choice is made.
    UI_CHECK(driver, driver.WaitUntil([&] { return SelectedData(driver, IDC_CMB_FREQ) == 48000; }, kTickBoundMs));
    driver.ClearRequestLog();

    const int item = ItemIndexWithData(driver, IDC_CMB_FREQ, 96000);
    UI_CHECK(driver, item >= 0);
    driver.PickComboItem(IDC_CMB_FREQ, item);
    const std::vector<RequestLogEntry> sets = Requests(driver, IOCTL_NXKD_SET_SAMPLE_RATE);
    UI_CHECK_EQ(driver, size_t(1), sets.size());
    if (sets.size() == 1) {
        UI_CHECK_EQ(driver, 2, sets[0].device);
        UI_CHECK_EQ(driver, 96000L, Word(sets[0].in, 4));
    }
    // A frequency choice is sent at once and is not a pending change, so Apply stays disabled.
    UI_CHECK(driver, !driver.IsEnabled(IDC_BTN_APPLY));
    UI_CHECK(driver, driver.WaitUntil([&] { return SelectedData(driver, IDC_CMB_FREQ) == 96000; }, kTickBoundMs));
    // The size text follows the first device, whose frequency did not change.
    UI_CHECK_EQ(driver, std::string("  256 samples ( 48000 Hz)"), SizeText(driver));
    CloseWithoutQuestion(driver);
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_SET_SETTINGS));
}

void OpenFrequencyListHoldsTheRefresh(UiDriver& driver)
{
    driver.PlugDevice(1);
    if (!StartMainDialog(driver))
        return;
    // While the drop-down list is open, the refresh is held, so a poll cannot rebuild the list
    // under the user.
    driver.OpenComboList(IDC_CMB_FREQ);
    driver.ClearRequestLog();
    driver.LetTimePass(3 * UiDriver::kRefreshMs);
    UI_CHECK_EQ(driver, size_t(0), CountRequests(driver, IOCTL_NXKD_GET_CLOCK_STATUS));
    driver.CloseComboList(IDC_CMB_FREQ);
    UI_CHECK(driver, driver.WaitUntil([&] {
        return CountRequests(driver, IOCTL_NXKD_GET_CLOCK_STATUS) > 0;
    }, kTickBoundMs));
    CloseWithoutQuestion(driver);
}

// ---------------------------------------------------------------------------
// Buffer size control

void SizeTexts(UiDriver& driver)
{
    // Each case is a device rate, a slider level and the size text expected for them: the samples
    // right-aligned in five places and the rate in six.
    struct Case {
        std::uint32_t rate;
        int level;
        const char* text;
    } cases[] = {
        {44100, 5, "  256 samples ( 44100 Hz)"},  {96000, 0, "   96 samples ( 96000 Hz)"},
        {96000, 1, "   96 samples ( 96000 Hz)"},  {192000, 9, " 8192 samples (192000 Hz)"},
        {352800, 9, "16384 samples (352800 Hz)"}, {48000, 0, "   48 samples ( 48000 Hz)"},
        {88200, 4, "  256 samples ( 88200 Hz)"},  {176400, 6, " 1536 samples (176400 Hz)"},
    };
    SimDevice device;
    device.sampleRate = 44100;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    for (const Case& c : cases) {
        // The new rate is seen only at a refresh tick, hence the wait below rather than an
        // immediate check.
        driver.SetDeviceRate(1, c.rate);
        driver.MoveSlider(IDC_SLD_LATENCY, c.level);
        if (!driver.WaitUntil([&] { return SizeText(driver) == c.text; }, kTickBoundMs))
            driver.Fail(__FILE__, __LINE__, "size text \"" + SizeText(driver) + "\", expected \"" + c.text + "\"");
    }
    // The meters at both ends.
    driver.MoveSlider(IDC_SLD_LATENCY, 0);
    UI_CHECK_EQ(driver, std::string("OOOOOOOOOO"), driver.Text(IDC_METER_REALTIME));
    UI_CHECK_EQ(driver, std::string("O"), driver.Text(IDC_METER_STABILITY));
    driver.MoveSlider(IDC_SLD_LATENCY, 9);
    UI_CHECK_EQ(driver, std::string("O"), driver.Text(IDC_METER_REALTIME));
    UI_CHECK_EQ(driver, std::string("OOOOOOOOOO"), driver.Text(IDC_METER_STABILITY));
    // Escape returns the slider to the stored level, so Close has nothing to ask.
    driver.PressEscape();
    CloseWithoutQuestion(driver);
}

void SizeTextAbove384000(UiDriver& driver)
{
    SimDevice device;
    device.rates = {400000};
    device.sampleRate = 400000;
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    for (int level = 0; level <= 9; ++level) {
        driver.MoveSlider(IDC_SLD_LATENCY, level);
        // At 400000 Hz the size stays at 1360 samples for every level.
        UI_CHECK_EQ(driver, std::string(" 1360 samples (400000 Hz)"), SizeText(driver));
    }
    // 400000 is not one of the seven rates the list asks about, so the list is empty even though
    // the device runs at that rate.
    UI_CHECK(driver, ItemTexts(driver, IDC_CMB_FREQ).empty());  // 400000 Hz is not listed
    driver.PressEscape();
    CloseWithoutQuestion(driver);
}

void SizeTextWithoutFrequency(UiDriver& driver)
{
    SimDevice device;
    // Both sources of the current rate fail, so no frequency is known for the size text.
    device.fail = {IOCTL_NXKD_GET_ASIO_STATUS, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE};
    driver.PlugDevice(1, device);
    if (!StartMainDialog(driver))
        return;
    UI_CHECK_EQ(driver, std::string("--- samples (--- Hz)"), SizeText(driver));
    // Without a frequency, the real-time meter shows eleven marks, at level 5 and at level 2
    // alike.
    UI_CHECK_EQ(driver, std::string("OOOOOOOOOOO"), driver.Text(IDC_METER_REALTIME));
    UI_CHECK_EQ(driver, std::string("O"), driver.Text(IDC_METER_STABILITY));
    driver.MoveSlider(IDC_SLD_LATENCY, 2);
    UI_CHECK_EQ(driver, std::string("--- samples (--- Hz)"), SizeText(driver));
    UI_CHECK_EQ(driver, std::string("OOOOOOOOOOO"), driver.Text(IDC_METER_REALTIME));
    driver.PressEscape();
    CloseWithoutQuestion(driver);
}

void TickLabelsUnderTheTicks(UiDriver& driver)
{
    driver.PlugDevice(1);
    if (!StartMainDialog(driver))
        return;
    // One tick per level: the end ticks are the ticks of levels 0 and 9.
    const SliderState slider = driver.Slider(IDC_SLD_LATENCY);
    UI_CHECK_EQ(driver, size_t(10), slider.tickPositions.size());
    const Rect sliderRect = driver.WindowRect(IDC_SLD_LATENCY, Coordinates::DialogClient);
    // Compares twice the label's centre with twice the tick's x, allowing a difference of 2. Left
    // 100 and right 120 give 220, which passes for a tick at 110. A tick index past the slider's
    // ticks fails the check.
    auto centredUnder = [&](int labelId, int tick) {
        if (static_cast<size_t>(tick) >= slider.tickPositions.size())
            return false;
        const Rect label = driver.WindowRect(labelId, Coordinates::DialogClient);
        const long tickX = sliderRect.left + slider.tickPositions[static_cast<size_t>(tick)];
        const long centreTwice = label.left + label.right;  // twice the centre: no rounding
        return centreTwice >= 2 * tickX - 2 && centreTwice <= 2 * tickX + 2 && label.Width() > 0;
    };
    for (int k = 0; k <= 9; ++k) {
        const int labelId = IDC_TICK_LABEL_FIRST + k;
        // The labels read "1" to "10" under the ticks of levels 0 to 9.
        UI_CHECK_EQ(driver, std::to_string(k + 1), driver.Text(labelId));
        UI_CHECK(driver, driver.IsVisible(labelId));
        if (!centredUnder(labelId, k))
            driver.Fail(__FILE__, __LINE__, "label \"" + std::to_string(k + 1) + "\" is not centred under its tick");
    }
    // The last label id is hidden, because the first ten labels already cover all ten ticks.
    UI_CHECK(driver, !driver.IsVisible(IDC_TICK_LABEL_LAST));
    UI_CHECK_EQ(driver, std::string("^"), driver.Text(IDC_STC_DEFAULT_MARK));
    // The default mark sits under the tick of level 5, the level Default sets.
    UI_CHECK(driver, centredUnder(IDC_STC_DEFAULT_MARK, 5));
    // The labels keep their row: all at the template's height, below the slider.
    const Rect first = driver.WindowRect(IDC_TICK_LABEL_FIRST, Coordinates::DialogClient);
    for (int k = 1; k <= 9; ++k) {
        const Rect label = driver.WindowRect(IDC_TICK_LABEL_FIRST + k, Coordinates::DialogClient);
        UI_CHECK_EQ(driver, first.top, label.top);
        UI_CHECK_EQ(driver, first.Height(), label.Height());
    }
    // Allows the row of labels to overlap the slider's bottom edge by at most 2.
    UI_CHECK(driver, first.top >= sliderRect.bottom - 2);
    CloseWithoutQuestion(driver);
}

// Each name must be unique: ScenarioName turns the name into the test's name, keeping only letters
// and digits and upper-casing the start of each word.
const std::vector<Scenario> kScenarios = {
    {"OpenAndCloseUntouched", OpenAndCloseUntouched},
    {"CloseUntouchedWhileDeviceBusy", CloseUntouchedWhileDeviceBusy},
    {"SliderMovedAwayAndBack", SliderMovedAwayAndBack},
    {"DefaultThenRevert", DefaultThenRevert},
    {"ApplyVerdicts", ApplyVerdicts},
    {"ApplyWritesEveryDevice", ApplyWritesEveryDevice},
    {"CloseWithChangesAnsweredYes", CloseWithChangesAnsweredYes},
    {"CloseWithChangesAnsweredNo", CloseWithChangesAnsweredNo},
    {"ApplyAfterTheOnlyDeviceWasUnplugged", ApplyAfterTheOnlyDeviceWasUnplugged},
    {"ApplyHandsTheDefaultButtonToClose", ApplyHandsTheDefaultButtonToClose},
    {"DamagedLevelShowsTheDriversLevel", DamagedLevelShowsTheDriversLevel},
    {"SettingsUnreadableAtStart", SettingsUnreadableAtStart},
    {"AdjustmentBoundsByLevel", AdjustmentBoundsByLevel},
    {"MouseWheelChangesNothing", MouseWheelChangesNothing},
    {"EscapeAndOutsideCloseRevert", EscapeAndOutsideCloseRevert},
    {"DeviceNamesAndChoice", DeviceNamesAndChoice},
    {"OnlySecondDevice", OnlySecondDevice},
    {"FrequencyListOfADevice", FrequencyListOfADevice},
    {"RefusedFrequencyChoice", RefusedFrequencyChoice},
    {"ChosenFrequencyGoesToTheSelectedDeviceOnly", ChosenFrequencyGoesToTheSelectedDeviceOnly},
    {"OpenFrequencyListHoldsTheRefresh", OpenFrequencyListHoldsTheRefresh},
    {"SizeTexts", SizeTexts},
    {"SizeTextAbove384000", SizeTextAbove384000},
    {"SizeTextWithoutFrequency", SizeTextWithoutFrequency},
    {"TickLabelsUnderTheTicks", TickLabelsUnderTheTicks},
};

}  // namespace

const std::vector<Scenario>& MainDialogScenarios()
{
    // Returns the same static list on every call, so indexes into it stay valid for as long as the
    // program runs.
    return kScenarios;
}

}  // namespace ui_scenario
