// Runs the settings program's scenarios against the real Nxsp2650.exe under Wine:
//   nx_settings_scenarios.exe <Nxsp2650.exe> <work folder> [part of a scenario name]
// Prints PASS/FAIL per scenario with every failed check, then "N passed, M failed";
// the exit status is non-zero when a scenario failed.
//   nx_settings_scenarios.exe --show main|main-<Hz>-<level>|no-device <Nxsp2650.exe> <work folder>
// shows that dialog for a screenshot (the main dialog on one device, by default at 48000 Hz
// and level 5), with the package installed, in the locale this program runs in: creates
// <work folder>\ready once it is up and painted and ends the program when
// <work folder>\done appears.
#include "scenarios.h"
#include "wine_ui_driver.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include <windows.h>

namespace {

bool FileExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int ShowForScreenshot(const std::wstring& which, const std::wstring& program, const std::wstring& work)
{
    ui_scenario::WineUiDriver driver(program, work);
    driver.BeginScenario("show " + wineauto::Utf8(which));
    if (which.rfind(L"main", 0) == 0) {
        ui_scenario::SimDevice device;
        unsigned rate = 0;
        int level = 0;
        if (std::swscanf(which.c_str(), L"main-%u-%d", &rate, &level) == 2) {
            device.sampleRate = rate;
            device.latencyLevel = level;
        }
        driver.PlugDevice(1, device);
    }
    // As installed: the package folder with the README of every language, the version.
    driver.SetPackageValue("", driver.PackageFolder());
    driver.SetPackageValue("version", "1.0.0");
    for (const char* suffix : {"EN", "JP", "DE", "ES", "FR", "IT", "NL", "PT"})
        driver.CreatePackageFile(std::string("Readme\\Readme_") + suffix + ".htm");
    if (!driver.StartProgram({}) || driver.CurrentDialog() == ui_scenario::Dialog::None)
        return 1;
    driver.WaitIdle();
    HANDLE ready = CreateFileW((work + L"\\ready").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready != INVALID_HANDLE_VALUE)
        CloseHandle(ready);
    wineauto::PollUntil([&] { return FileExists(work + L"\\done"); }, 120000);
    return driver.Failures().empty() ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 5 && std::wstring(argv[1]) == L"--show")
        return ShowForScreenshot(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::wstring(argv[1]) == L"--measure")
        return ui_scenario::MeasureDialogTexts(reinterpret_cast<HWND>(static_cast<ULONG_PTR>(_wtoi64(argv[2]))), argv[3]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: nx_settings_scenarios <Nxsp2650.exe> <work folder> [name part]\n");
        return 2;
    }
    const std::string filter = argc > 3 ? wineauto::Utf8(argv[3]) : std::string();
    ui_scenario::WineUiDriver driver(argv[1], argv[2]);
    int passed = 0, failed = 0, notApplicable = 0;
    // The filter matches "<list>: <name>", so that it can pick a whole list ("product:");
    // "a|b" picks what either part matches.
    std::vector<std::string> filterParts;
    for (size_t start = 0; !filter.empty() && start <= filter.size();) {
        const size_t bar = filter.find('|', start);
        filterParts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        start = bar == std::string::npos ? filter.size() + 1 : bar + 1;
    }
    auto selected = [&](const std::string& listAndName) {
        for (const std::string& part : filterParts) {
            if (listAndName.find(part) != std::string::npos)
                return true;
        }
        return filterParts.empty();
    };
    std::vector<std::pair<std::string, ui_scenario::Scenario>> scenarios;
    for (const ui_scenario::Scenario& scenario : ui_scenario::StartupScenarios())
        scenarios.push_back({"startup", scenario});
    for (const ui_scenario::Scenario& scenario : ui_scenario::MainDialogScenarios())
        scenarios.push_back({"main", scenario});
    for (const ui_scenario::Scenario& scenario : ui_scenario::ProductScenarios())
        scenarios.push_back({"product", scenario});
    for (const auto& [list, scenario] : scenarios) {
        const std::string name = scenario.name;
        if (!selected(list + ": " + name))
            continue;
        if (scenario.notOnKernelDriver != nullptr && driver.KernelModeTransport()) {
            ++notApplicable;
            std::printf("NOT APPLICABLE: %s (on a kernel-mode driver: %s)\n", name.c_str(), scenario.notOnKernelDriver);
            std::fflush(stdout);
            continue;
        }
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
    if (notApplicable > 0)
        std::printf("%d passed, %d failed, %d not applicable\n", passed, failed, notApplicable);
    else
        std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
