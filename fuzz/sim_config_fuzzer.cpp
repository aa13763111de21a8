// libFuzzer target: the parser of the NXKD_SIM configuration file. Any text either loads
// devices whose values lie within what the format allows, or is refused with a line number.
#include "sim_internal.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "sim_config_fuzzer: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<nxsim::ConfiguredDevice> devices;
    std::string error;
    if (!nxsim::ParseConfigText(text, &devices, &error)) {
        Check(error.compare(0, 5, "line ") == 0, "a refusal names its line");
        return 0;
    }
    Check(devices.size() <= 8, "at most eight devices");
    for (const nxsim::ConfiguredDevice& device : devices) {
        Check(device.number >= 1 && device.number <= 8, "device numbers 1 to 8");
        Check(device.config.bytesPerSample >= 1 && device.config.bytesPerSample <= 8, "sample width 1 to 8");
        Check(device.config.inputs >= 0 && device.config.inputs <= 255, "inputs 0 to 255");
        Check(device.config.outputs >= 0 && device.config.outputs <= 255, "outputs 0 to 255");
    }
    return 0;
}
