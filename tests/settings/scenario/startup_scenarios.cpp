#include "startup_scenarios.h"

#include "resource.h"

#include <string>
#include <vector>

namespace ui_scenario {
namespace {

const char kTitle[] = "BRIXEN Driver Settings";

// Requests (not opens) in the log: a program that shows the no-device dialog sends none.
int RequestCount(const std::vector<RequestLogEntry>& log)
{
    int requests = 0;
    for (const RequestLogEntry& entry : log)
        if (entry.kind == RequestLogEntry::Request)
            ++requests;
    return requests;
}

// What the log shows of the traffic, without the bytes a device answered.
std::string Shape(const std::vector<RequestLogEntry>& log)
{
    std::string shape;
    for (const RequestLogEntry& entry : log)
        shape += std::to_string(entry.device) + ":" + std::to_string(entry.kind) + ":" +
                 std::to_string(entry.code) + (entry.ok ? "+" : "-") + " ";
    return shape;
}

// Ends the program through the dialog's default button and checks that it ends.
void CloseWithEnter(UiDriver& d)
{
    d.PressEnter();
    UI_CHECK(d, d.WaitProgramEnd());
}

void NoDeviceShowsNoDeviceDialog(UiDriver& d)
{
    UI_CHECK(d, d.StartProgram({"DrvConfig", "0"}));
    UI_CHECK_EQ(d, Dialog::NoDevice, d.CurrentDialog());
    UI_CHECK_EQ(d, std::string(kTitle), d.DialogTitle());
    UI_CHECK_EQ(d, std::string(kTitle), d.ForegroundTitle());
    UI_CHECK(d, !d.MessageBoxShown());
    UI_CHECK_EQ(d, 0, RequestCount(d.RequestLog()));
    CloseWithEnter(d);
    UI_CHECK_EQ(d, 0, RequestCount(d.RequestLog()));
}

void OnlyDevice3ShowsMainDialog(UiDriver& d)
{
    d.PlugDevice(3);
    UI_CHECK(d, d.StartProgram({"DrvConfig", "0"}));
    UI_CHECK_EQ(d, Dialog::Main, d.CurrentDialog());
    UI_CHECK_EQ(d, std::string(kTitle), d.DialogTitle());
    // Counting opened each of the four device objects once, in order; only 003 answered.
    std::vector<RequestLogEntry> log = d.RequestLog();
    std::vector<int> opened;
    for (const RequestLogEntry& entry : log)
        if (entry.kind == RequestLogEntry::Open && opened.size() < 4)
            opened.push_back(entry.device * 2 + (entry.ok ? 1 : 0));
    UI_CHECK(d, (opened == std::vector<int>{2, 4, 7, 8}));
    UI_CHECK(d, d.ControlExists(IDC_SLD_LATENCY));
    UI_CHECK(d, d.IsVisible(IDC_CMB_DEVICE));
    UI_CHECK(d, !d.IsVisible(IDC_STC_CLOCK));
    d.Click(IDC_BTN_CLOSE);
    UI_CHECK(d, d.WaitProgramEnd());
}

// The command line is never read: every argument list gives the same dialog and the same
// traffic with the devices.
void ArgumentsChangeNothing(UiDriver& d)
{
    const std::vector<std::vector<std::string>> argumentLists = {
        {}, {"DrvConfig", "0"}, {"DrvConfig", "7", "extra"}, {"/?"}, {"--device", "2"}};
    for (bool withDevice : {false, true}) {
        if (withDevice)
            d.PlugDevice(1);
        std::string firstShape;
        for (const auto& arguments : argumentLists) {
            d.ClearRequestLog();
            UI_CHECK(d, d.StartProgram(arguments));
            UI_CHECK_EQ(d, withDevice ? Dialog::Main : Dialog::NoDevice, d.CurrentDialog());
            std::string shape = Shape(d.RequestLog());
            if (firstShape.empty())
                firstShape = shape;
            UI_CHECK_EQ(d, firstShape, shape);
            CloseWithEnter(d);
        }
    }
}

// A second start while either dialog is up: the first copy's dialog comes to the front
// and the second copy shows nothing and touches no device.
void SecondStartActivatesRunningCopy(UiDriver& d)
{
    for (bool withDevice : {false, true}) {
        if (withDevice)
            d.PlugDevice(1);
        UI_CHECK(d, d.StartProgram({"DrvConfig", "0"}));
        Dialog shown = d.CurrentDialog();
        UI_CHECK_EQ(d, withDevice ? Dialog::Main : Dialog::NoDevice, shown);
        d.CreateForeignWindow("Some host program");
        UI_CHECK_EQ(d, std::string("Some host program"), d.ForegroundTitle());
        d.ClearRequestLog();
        UI_CHECK(d, d.RunSecondCopy({"DrvConfig", "0"}));
        UI_CHECK_EQ(d, std::string(kTitle), d.ForegroundTitle());
        UI_CHECK_EQ(d, shown, d.CurrentDialog());
        UI_CHECK_EQ(d, 0, RequestCount(d.RequestLog()));
        CloseWithEnter(d);
    }
}

// The running copy is found by the beginning of a window title: another program's window
// that begins the same way (and is above it) is the one brought to the front.
void WindowWithSameTitlePrefixIsActivated(UiDriver& d)
{
    UI_CHECK(d, d.StartProgram());
    d.CreateForeignWindow(std::string(kTitle) + " - notes");
    d.CreateForeignWindow("Some host program");
    UI_CHECK(d, d.RunSecondCopy({}));
    UI_CHECK_EQ(d, std::string(kTitle) + " - notes", d.ForegroundTitle());
    // The keyboard now belongs to the other window: the program is closed by its button.
    d.Click(IDC_BTN_CLOSE);
    UI_CHECK(d, d.WaitProgramEnd());
}

// A copy still starting holds the mutex before its window exists: a second start finds no
// window and ends silently, leaving the foreground alone.
void SecondStartWhileFirstStartsEndsSilently(UiDriver& d)
{
    d.PlugDevice(1);
    d.HoldProgramMutex();
    d.CreateForeignWindow("Some host program");
    UI_CHECK(d, d.RunSecondCopy({}));
    UI_CHECK_EQ(d, std::string("Some host program"), d.ForegroundTitle());
    UI_CHECK_EQ(d, 0, RequestCount(d.RequestLog()));
}

const Scenario kScenarios[] = {
    {"NoDeviceShowsNoDeviceDialog", NoDeviceShowsNoDeviceDialog},
    {"OnlyDevice3ShowsMainDialog", OnlyDevice3ShowsMainDialog},
    {"ArgumentsChangeNothing", ArgumentsChangeNothing},
    {"SecondStartActivatesRunningCopy", SecondStartActivatesRunningCopy},
    {"WindowWithSameTitlePrefixIsActivated", WindowWithSameTitlePrefixIsActivated},
    {"SecondStartWhileFirstStartsEndsSilently", SecondStartWhileFirstStartsEndsSilently},
};

}  // namespace

const Scenario* StartupScenarios(int* count)
{
    *count = static_cast<int>(sizeof kScenarios / sizeof kScenarios[0]);
    return kScenarios;
}

}  // namespace ui_scenario
