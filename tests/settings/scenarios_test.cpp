// The settings program's scenario lists on the in-process headless driver, and what only
// the headless backend can see of the main dialog.
#include "headless_driver.h"
#include "scenarios.h"

#include "drv_prop_dlg.h"
#include "resource.h"
#include "test_hooks.h"
#include "user32_test.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using ScenarioList = const std::vector<ui_scenario::Scenario>& (*)();

struct ListedScenario {
    ScenarioList list;
    std::size_t index;
    const ui_scenario::Scenario& scenario() const { return list()[index]; }
};

std::vector<ListedScenario> Every(ScenarioList list)
{
    std::vector<ListedScenario> all;
    for (std::size_t i = 0; i < list().size(); ++i)
        all.push_back({list, i});
    return all;
}

class HeadlessScenario : public testing::TestWithParam<ListedScenario> {};

TEST_P(HeadlessScenario, Runs)
{
    const ui_scenario::Scenario& scenario = GetParam().scenario();
    SCOPED_TRACE(scenario.name);
    HeadlessDriver driver;
    scenario.run(driver);
}

// The scenario's words as a test name: "a second copy ..." becomes "ASecondCopy...".
std::string ScenarioName(const testing::TestParamInfo<ListedScenario>& info)
{
    std::string name;
    bool upper = true;
    for (const char* p = info.param.scenario().name; *p != 0; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Startup, HeadlessScenario, testing::ValuesIn(Every(ui_scenario::StartupScenarios)),
                         ScenarioName);
INSTANTIATE_TEST_SUITE_P(MainDialog, HeadlessScenario,
                         testing::ValuesIn(Every(ui_scenario::MainDialogScenarios)), ScenarioName);
INSTANTIATE_TEST_SUITE_P(Product, HeadlessScenario, testing::ValuesIn(Every(ui_scenario::ProductScenarios)),
                         ScenarioName);

// The refresh runs every 330 ms: a text that did not change is not set again, so nothing
// flickers; the hidden clock field is never written.
TEST(MainDialogRefresh, TextsAreSetOnlyWhenTheyChange)
{
    HeadlessDriver driver;
    ui_scenario::UiDriver& ui = driver;
    ui.PlugDevice(1);  // 48000 Hz, level 5
    ASSERT_TRUE(ui.StartProgram());
    HWND dialog = driver.DialogWindow();
    ASSERT_NE(dialog, nullptr);
    const int ids[] = {IDC_STC_BUF_SIZE, IDC_METER_REALTIME, IDC_METER_STABILITY, IDC_STC_CLOCK};
    auto sets = [&] {
        std::vector<unsigned> counts;
        for (int id : ids)
            counts.push_back(platform_user32::TextSets(GetDlgItem(dialog, id)));
        return counts;
    };
    const std::vector<unsigned> atStart = sets();
    EXPECT_EQ(0u, atStart[3]);
    ui.LetTimePass(5 * ui.kRefreshMs);
    EXPECT_EQ(atStart, sets());

    ui.SetDeviceRate(1, 96000);  // only the size text changes
    ui.LetTimePass(3 * ui.kRefreshMs);
    EXPECT_EQ("  512 samples ( 96000 Hz)", ui.Text(IDC_STC_BUF_SIZE));
    EXPECT_EQ((std::vector<unsigned>{atStart[0] + 1, atStart[1], atStart[2], 0}), sets());

    ui.MoveSlider(IDC_SLD_LATENCY, 9);  // the size text and both meters
    ui.LetTimePass(3 * ui.kRefreshMs);
    EXPECT_EQ((std::vector<unsigned>{atStart[0] + 2, atStart[1] + 1, atStart[2] + 1, 0}), sets());
    ui.PressEscape();
    ui.Click(IDC_BTN_CLOSE);
    EXPECT_TRUE(ui.WaitProgramEnd());
}

// The wheel filter: every mouse-wheel message, vertical or tilted, is kept from dispatch,
// whichever window of the dialog it is aimed at; other mouse input passes.
TEST(MainDialogInput, EveryWheelMessageIsDiscardedBeforeDispatch)
{
    CDrvPropDlg dialog;
    CWnd& window = dialog;
    for (UINT message : {static_cast<UINT>(WM_MOUSEWHEEL), static_cast<UINT>(WM_MOUSEHWHEEL)}) {
        MSG wheel = {};
        wheel.message = message;
        wheel.wParam = MAKEWPARAM(0, WHEEL_DELTA);
        EXPECT_TRUE(window.PreTranslateMessage(&wheel)) << std::hex << message;
    }
    MSG move = {};
    move.message = WM_MOUSEMOVE;
    EXPECT_FALSE(window.PreTranslateMessage(&move));
}

// The README goes to the shell from a single-threaded COM apartment, entered at start-up for
// the program's life.
TEST(ReadmeOpen, TheShellIsCalledFromASingleThreadedApartment)
{
    HeadlessDriver driver;
    ui_scenario::UiDriver& ui = driver;
    ui.SetPackageValue("", ui.PackageFolder());
    ui.CreatePackageFile("Readme\\Readme_EN.htm");
    ui.PlugDevice(1);
    platform_test::ClearShellExecutes();
    ASSERT_TRUE(ui.StartProgram());
    ui.Click(IDC_BTN_README);
    ASSERT_TRUE(ui.WaitUntil([] { return !platform_test::ShellExecutes().empty(); }));
    EXPECT_EQ("STA", platform_test::ShellExecutes().front().apartment);
    ui.Click(IDC_BTN_CLOSE);
    EXPECT_TRUE(ui.WaitProgramEnd());
}

}  // namespace
