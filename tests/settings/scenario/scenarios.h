// The scenario lists that both drivers run.
#pragma once

#include "ui_driver.h"

#include <vector>

namespace ui_scenario {

// Start-up: single instance, the device count and the choice of dialog, arguments.
const std::vector<Scenario>& StartupScenarios();

}  // namespace ui_scenario
