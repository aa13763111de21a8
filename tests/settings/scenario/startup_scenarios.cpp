// Start-up of the settings program: a single instance that brings a running copy to the
// front, the device count that chooses the dialog, and the arguments it ignores.
#include "scenarios.h"

#include "nxkd_requests.h"
#include "resource.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace ui_scenario {

namespace {

const std::string kTitle = "BRIXEN Driver Settings";
constexpr int kNoDeviceOk = 1;  // IDOK of template 136

// The log as short lines, "open 1 fail", "close 3", "0x2221E8 3", joined with ", ", so that a
// failed comparison shows the whole sequence.
std::string Trail(const std::vector<RequestLogEntry>& log, size_t count = SIZE_MAX)
{
    std::string trail;
    for (size_t i = 0; i < log.size() && i < count; ++i) {
        const RequestLogEntry& entry = log[i];
        char line[48];
        if (entry.kind == RequestLogEntry::Request)
            std::snprintf(line, sizeof(line), "0x%06X %d", static_cast<unsigned>(entry.code), entry.device);
        else
            std::snprintf(line, sizeof(line), "%s %d", entry.kind == RequestLogEntry::Open ? "open" : "close",
                          entry.device);
        trail += (trail.empty() ? "" : ", ") + std::string(line) + (entry.ok ? "" : " fail");
    }
    return trail;
}

// The log up to and including the first settings read: what start-up does before the
// dialog's own polling, which depends on time.
std::vector<RequestLogEntry> UpToSettingsRead(const std::vector<RequestLogEntry>& log)
{
    std::vector<RequestLogEntry> head;
    for (const RequestLogEntry& entry : log) {
        head.push_back(entry);
        if (entry.kind == RequestLogEntry::Request && entry.code == IOCTL_NXKD_GET_SETTINGS)
            break;
    }
    return head;
}

size_t CountRequests(const std::vector<RequestLogEntry>& log, std::uint32_t code = 0)
{
    size_t count = 0;
    for (const RequestLogEntry& entry : log) {
        if (entry.kind == RequestLogEntry::Request && (code == 0 || entry.code == code))
            ++count;
    }
    return count;
}

// Ends the dialog that is up the way the user does, and checks that the program ends.
void CloseDialog(UiDriver& d)
{
    const Dialog dialog = d.CurrentDialog();
    d.Click(dialog == Dialog::NoDevice ? kNoDeviceOk : IDC_BTN_CLOSE);
    UI_CHECK(d, d.WaitProgramEnd());
}

// Opens of absent device objects fail in the I/O manager: a kernel driver never sees them,
// so its request log cannot show them.
constexpr const char* kAbsentOpens =
    "checks the opens of absent device objects, which fail before any kernel-mode driver";

void NoDeviceShowsTheNoDeviceDialog(UiDriver& d)
{
    if (!d.StartProgram())
        return;
    UI_CHECK_EQ(d, Dialog::NoDevice, d.CurrentDialog());
    UI_CHECK_EQ(d, kTitle, d.DialogTitle());
    // The count tried each device object once; none exists, so none was asked anything.
    UI_CHECK_EQ(d, std::string("open 1 fail, open 2 fail, open 3 fail, open 4 fail"), Trail(d.RequestLog()));
    CloseDialog(d);
    UI_CHECK_EQ(d, size_t(0), CountRequests(d.RequestLog()));
}

void OnlyDeviceThreeShowsTheMainDialog(UiDriver& d)
{
    d.PlugDevice(3);
    if (!d.StartProgram())
        return;
    UI_CHECK_EQ(d, Dialog::Main, d.CurrentDialog());
    UI_CHECK_EQ(d, kTitle, d.DialogTitle());
    const std::vector<RequestLogEntry> log = d.RequestLog();
    UI_CHECK_EQ(d, std::string("open 1 fail, open 2 fail, open 3, close 3, open 4 fail"), Trail(log, 5));
    UI_CHECK_EQ(d, size_t(1), CountRequests(UpToSettingsRead(log), IOCTL_NXKD_GET_SETTINGS));
    for (const RequestLogEntry& entry : log) {
        if (entry.kind == RequestLogEntry::Request)
            UI_CHECK_EQ(d, 3, entry.device);
    }
    CloseDialog(d);
    UI_CHECK_EQ(d, size_t(0), CountRequests(d.RequestLog(), IOCTL_NXKD_SET_SETTINGS));
}

// The start-up's trail up to the settings read. A kernel-mode driver under Wine sees a
// handle's close after CloseHandle has returned, so its place among the next opens and
// requests (before or after the settings read) is not fixed there: the trail leaves the
// closes out.
std::string StartTrail(UiDriver& d)
{
    const std::vector<RequestLogEntry> log = UpToSettingsRead(d.RequestLog());
    if (!d.KernelModeTransport())
        return Trail(log);
    std::vector<RequestLogEntry> placed;
    for (const RequestLogEntry& entry : log) {
        if (entry.kind != RequestLogEntry::Close)
            placed.push_back(entry);
    }
    return Trail(placed);
}

void ArgumentsChangeNothing(UiDriver& d)
{
    const std::vector<std::vector<std::string>> argumentLists = {
        {}, {"DrvConfig", "0"}, {"DrvConfig", "7", "two words"}, {"/?"}};
    for (bool withDevice : {false, true}) {
        if (withDevice)
            d.PlugDevice(1);
        std::string firstTrail;
        for (const std::vector<std::string>& arguments : argumentLists) {
            if (!d.StartProgram(arguments))
                return;
            UI_CHECK_EQ(d, withDevice ? Dialog::Main : Dialog::NoDevice, d.CurrentDialog());
            UI_CHECK_EQ(d, kTitle, d.DialogTitle());
            const std::string trail = StartTrail(d);
            if (firstTrail.empty())
                firstTrail = trail;
            UI_CHECK_EQ(d, firstTrail, trail);
            CloseDialog(d);
        }
    }
}

void SecondCopyBringsTheDialogToTheFront(UiDriver& d)
{
    for (bool withDevice : {false, true}) {
        if (withDevice)
            d.PlugDevice(1);
        if (!d.StartProgram())
            return;
        const Dialog dialog = withDevice ? Dialog::Main : Dialog::NoDevice;
        UI_CHECK_EQ(d, dialog, d.CurrentDialog());
        d.CreateForeignWindow("Another program");
        UI_CHECK(d, d.WaitUntil([&] { return d.ForegroundTitle() == "Another program"; }, 2000));
        const size_t logLines = d.RequestLog().size();

        UI_CHECK(d, d.RunSecondCopy({"DrvConfig", "0"}));
        UI_CHECK(d, d.WaitUntil([&] { return d.ForegroundTitle() == kTitle; }, 2000));
        UI_CHECK_EQ(d, kTitle, d.ForegroundTitle());
        UI_CHECK_EQ(d, dialog, d.CurrentDialog());
        UI_CHECK(d, !d.MessageBoxShown());
        if (!withDevice)  // nothing else opens devices then: the second copy did not
            UI_CHECK_EQ(d, logLines, d.RequestLog().size());
        CloseDialog(d);
    }
}

// The second copy knows the first only by the title's beginning: another program's window
// above the dialog whose title begins the same way is taken for it.
void SecondCopyActivatesTheFirstWindowWithTheTitle(UiDriver& d)
{
    if (!d.StartProgram())
        return;
    d.CreateForeignWindow(kTitle + " - notes");
    d.CreateForeignWindow("Another program");
    UI_CHECK(d, d.WaitUntil([&] { return d.ForegroundTitle() == "Another program"; }, 2000));
    UI_CHECK(d, d.RunSecondCopy());
    UI_CHECK(d, d.WaitUntil([&] { return d.ForegroundTitle() == kTitle + " - notes"; }, 2000));
    UI_CHECK_EQ(d, kTitle + " - notes", d.ForegroundTitle());
    UI_CHECK_EQ(d, Dialog::NoDevice, d.CurrentDialog());
    CloseDialog(d);
}

void SecondCopyWhileTheFirstStartsEndsSilently(UiDriver& d)
{
    d.PlugDevice(1);
    if (!d.StartProgramHeld()) {
        d.Fail(__FILE__, __LINE__, "this driver cannot hold a start");
        return;
    }
    UI_CHECK_EQ(d, Dialog::None, d.CurrentDialog());
    UI_CHECK(d, d.RunSecondCopy());
    UI_CHECK(d, !d.ProgramEnded());
    d.ReleaseStart();
    UI_CHECK_EQ(d, Dialog::Main, d.CurrentDialog());
    // Only the first copy counted the devices.
    UI_CHECK_EQ(d, std::string("open 1, close 1, open 2 fail, open 3 fail, open 4 fail"), Trail(d.RequestLog(), 5));
    CloseDialog(d);
}

}  // namespace

const std::vector<Scenario>& StartupScenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"no device: the no-device dialog, no request", NoDeviceShowsTheNoDeviceDialog, kAbsentOpens},
        {"only device 003: the main dialog", OnlyDeviceThreeShowsTheMainDialog, kAbsentOpens},
        {"arguments change nothing", ArgumentsChangeNothing},
        {"a second copy brings the dialog to the front", SecondCopyBringsTheDialogToTheFront},
        {"a second copy activates the first window with the title", SecondCopyActivatesTheFirstWindowWithTheTitle},
        {"a second copy while the first starts ends silently", SecondCopyWhileTheFirstStartsEndsSilently,
         "a start is held where the program's own simulator reads its devices; a kernel-mode driver "
         "is read by no part of the program"},
    };
    return scenarios;
}

}  // namespace ui_scenario
