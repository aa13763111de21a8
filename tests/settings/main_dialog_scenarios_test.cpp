// The main dialog's scenarios on the in-process headless driver.
#include "headless_driver.h"
#include "scenarios.h"

#include "resource.h"
#include "user32_test.h"

#include <gtest/gtest.h>

namespace {

class MainDialogScenario : public testing::TestWithParam<std::size_t> {};

TEST_P(MainDialogScenario, Runs)
{
    const ui_scenario::Scenario& scenario = ui_scenario::MainDialogScenarios()[GetParam()];
    SCOPED_TRACE(scenario.name);
    HeadlessDriver driver;
    scenario.run(driver);
}

std::string ScenarioName(const testing::TestParamInfo<std::size_t>& info)
{
    return ui_scenario::MainDialogScenarios()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Headless, MainDialogScenario,
                         testing::Range<std::size_t>(0, ui_scenario::MainDialogScenarios().size()), ScenarioName);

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

}  // namespace
