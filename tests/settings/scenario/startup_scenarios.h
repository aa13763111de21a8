// User paths of the settings program's start-up, written once against UiDriver and run by
// the headless driver (settings_tests) and the Wine driver.
#pragma once

#include "ui_driver.h"

namespace ui_scenario {

// Every start-up scenario; `count` receives how many there are.
const Scenario* StartupScenarios(int* count);

}  // namespace ui_scenario
