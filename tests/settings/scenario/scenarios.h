// The scenario lists that both drivers run.
#pragma once

#include "ui_driver.h"

#include <vector>

namespace ui_scenario {

// Start-up: single instance, the device count and the choice of dialog, arguments.
const std::vector<Scenario>& StartupScenarios();
// The main dialog: Apply, Close, Revert, Default, the buffer size control, the device and
// frequency lists.
const std::vector<Scenario>& MainDialogScenarios();
// The no-device dialog, the README of both dialogs, the version and copyright lines, and
// both dialogs' texts in every language.
const std::vector<Scenario>& ProductScenarios();

}  // namespace ui_scenario
