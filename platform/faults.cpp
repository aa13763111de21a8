// Fault hooks of the platform layer: counted calls that a test can make fail, and the
// observer of device requests at the device I/O seam (see test_hooks.h).
#include "test_hooks.h"

#include <atomic>

namespace {

struct CallFault {
    std::atomic<int> count{0};
    std::atomic<int> failAt{0};  // value of count at which the call fails; 0: none
};

CallFault faults[platform_test::kPlatformCallKinds];

std::atomic<platform_test::DeviceRequestObserver> observer{nullptr};
std::atomic<void*> observerContext{nullptr};
std::atomic<platform_test::DeviceReplyFilter> replyFilter{nullptr};
std::atomic<void*> replyFilterContext{nullptr};

CallFault& FaultOf(platform_test::PlatformCall call)
{
    return faults[static_cast<int>(call)];
}

}  // namespace

const char* platform_test::PlatformCallName(PlatformCall call)
{
    static const char* const names[kPlatformCallKinds] = {"CreateEvent", "CreateThread", "GlobalAlloc",
                                                          "GlobalLock",  "CreateFileA",  "CreateFileW"};
    return names[static_cast<int>(call)];
}

void platform_test::FailNthCall(PlatformCall call, int n)
{
    CallFault& fault = FaultOf(call);
    fault.failAt = n > 0 ? fault.count.load() + n : 0;
}

int platform_test::PlatformCallCount(PlatformCall call)
{
    return FaultOf(call).count.load();
}

void platform_test::ClearPlatformFaults()
{
    for (CallFault& fault : faults) {
        fault.failAt = 0;
        fault.count = 0;
    }
}

bool platform_test::PlatformCallFails(PlatformCall call)
{
    CallFault& fault = FaultOf(call);
    int at = ++fault.count;
    // Only the thread whose call reaches the armed count fails it, and only once.
    return fault.failAt.compare_exchange_strong(at, 0);
}

void platform_test::SetDeviceRequestObserver(DeviceRequestObserver function, void* context)
{
    observer = nullptr;
    observerContext = context;
    observer = function;
}

void platform_test::ObserveDeviceRequest(DWORD code)
{
    DeviceRequestObserver function = observer.load();
    if (function != nullptr)
        function(code, observerContext.load());
}

void platform_test::SetDeviceReplyFilter(DeviceReplyFilter filter, void* context)
{
    replyFilter = nullptr;
    replyFilterContext = context;
    replyFilter = filter;
}

void platform_test::FilterDeviceReply(DWORD code, void* out, DWORD outSize, BOOL* result)
{
    DeviceReplyFilter function = replyFilter.load();
    if (function != nullptr)
        function(code, out, outSize, result, replyFilterContext.load());
}
