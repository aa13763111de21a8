// How both scenario drivers make the simulated devices a scenario asks for. Both hold the
// simulator the program uses: in-process on Linux, attached to the program's shared
// device store under Wine.
#pragma once

#include "nxkd_requests.h"
#include "nxkd_sim.h"
#include "ui_driver.h"

#include <cstdint>
#include <cstring>

namespace ui_scenario {

inline nxsim::DeviceConfig SimDeviceConfig(const SimDevice& device)
{
    nxsim::DeviceConfig config;
    config.rates.assign(device.rates.begin(), device.rates.end());
    config.sampleRate = device.sampleRate;
    config.latencyLevel = static_cast<LONG>(device.latencyLevel);
    config.verdict = static_cast<LONG>(device.verdict);
    config.clientActive = device.clientActive ? 1 : 0;
    config.fail.assign(device.fail.begin(), device.fail.end());
    return config;
}

// Puts the device's record words in place with a settings write, as a program of another
// vendor could have left them (the simulator's configuration has no words of its own for
// them).
inline void WriteRecordWords(int number, const SimDevice& device)
{
    if (device.recordWords.empty())
        return;
    NxSettingsRecord record = nxsim::Simulator::Instance().Settings(number);
    for (const auto& [offset, value] : device.recordWords) {
        if (offset >= 0 && static_cast<size_t>(offset) + 4 <= kSettingsCopyBytes) {
            const std::int32_t word = static_cast<std::int32_t>(value);
            std::memcpy(reinterpret_cast<BYTE*>(&record) + offset, &word, sizeof word);
        }
    }
    WCHAR path[kDevicePathChars];
    FormatDevicePathW(path, number);
    SendRequestOnce(path, IOCTL_NXKD_SET_SETTINGS, &record, sizeof record);
}

inline void PlugSimDevice(int number, const SimDevice& device)
{
    nxsim::Simulator::Instance().AddDevice(number, SimDeviceConfig(device));
    WriteRecordWords(number, device);
}

}  // namespace ui_scenario
