// The no-device dialog, README, product texts and language scenarios on the in-process
// headless driver.
#include "headless_driver.h"
#include "scenarios.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

class ProductScenario : public testing::TestWithParam<std::size_t> {};

TEST_P(ProductScenario, Runs)
{
    const ui_scenario::Scenario& scenario = ui_scenario::ProductScenarios()[GetParam()];
    SCOPED_TRACE(scenario.name);
    HeadlessDriver driver;
    scenario.run(driver);
}

// The scenario's words as a test name.
std::string ScenarioName(const testing::TestParamInfo<std::size_t>& info)
{
    std::string name;
    bool upper = true;
    for (const char* p = ui_scenario::ProductScenarios()[info.param].name; *p != 0; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Headless, ProductScenario,
                         testing::Range<std::size_t>(0, ui_scenario::ProductScenarios().size()), ScenarioName);

}  // namespace
