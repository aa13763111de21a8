// The main dialog's scenarios on the in-process headless driver.
#include "headless_driver.h"
#include "scenarios.h"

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

}  // namespace
