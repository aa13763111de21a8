// The start-up scenarios on the in-process headless driver.
#include "headless_driver.h"
#include "startup_scenarios.h"

#include <gtest/gtest.h>

namespace {

class StartupScenario : public testing::TestWithParam<int> {};

TEST_P(StartupScenario, Runs)
{
    int count = 0;
    // StartupScenarios also fills count; only the returned array, indexed by the test parameter,
    // is used here.
    const ui_scenario::Scenario& scenario = ui_scenario::StartupScenarios(&count)[GetParam()];
    SCOPED_TRACE(scenario.name);
    HeadlessDriver driver;
    scenario.run(driver);
}

std::string ScenarioName(const testing::TestParamInfo<int>& info)
{
    int count = 0;
    return ui_scenario::StartupScenarios(&count)[info.param].name;
}

// Calls StartupScenarios only for the count it fills, so that Range(0, count) yields one test per
// scenario.
int ScenarioCount()
{
    int count = 0;
    ui_scenario::StartupScenarios(&count);
    return count;
}

INSTANTIATE_TEST_SUITE_P(Headless, StartupScenario, testing::Range(0, ScenarioCount()), ScenarioName);

}  // namespace
