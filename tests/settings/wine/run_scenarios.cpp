// Runs the settings program's scenarios against the real Nxsp2650.exe under Wine:
//   nx_settings_scenarios.exe <Nxsp2650.exe> <work folder> [part of a scenario name]
// Prints PASS/FAIL per scenario with every failed check, then "N passed, M failed";
// the exit status is non-zero when a scenario failed.
#include "scenarios.h"
#include "wine_ui_driver.h"

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: nx_settings_scenarios <Nxsp2650.exe> <work folder> [name part]\n");
        return 2;
    }
    const std::string filter = argc > 3 ? wineauto::Utf8(argv[3]) : std::string();
    ui_scenario::WineUiDriver driver(argv[1], argv[2]);
    int passed = 0, failed = 0;
    for (const ui_scenario::Scenario& scenario : ui_scenario::StartupScenarios()) {
        const std::string name = scenario.name;
        if (!filter.empty() && name.find(filter) == std::string::npos)
            continue;
        driver.BeginScenario(name);
        scenario.run(driver);
        if (driver.Failures().empty()) {
            ++passed;
            std::printf("PASS: %s\n", name.c_str());
        } else {
            ++failed;
            std::printf("FAIL: %s\n", name.c_str());
            for (const std::string& failure : driver.Failures())
                std::printf("    %s\n", failure.c_str());
        }
        std::fflush(stdout);
    }
    driver.BeginScenario(std::string());  // ends what the last scenario left running
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
