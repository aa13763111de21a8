// Fault injection: device objects that refuse opens or request codes, a number of times
// or always, set by tests (Simulator::FailRequest, FailOpen) or by the configuration's
// `fail` list.
#include "driver.h"

#include <algorithm>

namespace nxsim {

namespace {

bool TakeFault(int* remaining)
{
    if (*remaining == 0)
        return false;
    if (*remaining > 0)
        --*remaining;
    return true;
}

}  // namespace

bool Driver::RequestRefused(const StoredDevice& d, int number, DWORD code)
{
    const std::uint32_t count = std::min<std::uint32_t>(d.config.failCount, kMaxFailCodes);
    if (std::find(d.config.fail, d.config.fail + count, code) != d.config.fail + count)
        return true;
    for (RequestFault& fault : requestFaults) {
        if (fault.code == code && (fault.device == 0 || fault.device == number) && TakeFault(&fault.times))
            return true;
    }
    return false;
}

bool Driver::OpenRefused(int number) { return TakeFault(&openFaults[number]) || TakeFault(&openFaults[0]); }

void Simulator::FailRequest(DWORD code, int device, int times)
{
    Driver::Lock guard(&driver->lock);
    driver->requestFaults.push_back({code, device, times});
}

void Simulator::FailOpen(int number, int times)
{
    if (number < 0 || number > kDeviceCount)
        return;
    Driver::Lock guard(&driver->lock);
    driver->openFaults[number] = times;
}

void Simulator::ClearFaults()
{
    Driver::Lock guard(&driver->lock);
    driver->requestFaults.clear();
    std::fill(std::begin(driver->openFaults), std::end(driver->openFaults), 0);
}

}  // namespace nxsim
