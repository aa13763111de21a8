// Soak run of the driver: loads the driver library as a host does (dlopen +
// DllGetClassObject), streams against the simulated device in real time at its smallest
// buffer size, changes the sampling frequency every few seconds and raises a reset request
// from the kernel driver every few seconds, and handles each reset request as a host does
// (stop, disposeBuffers, Release, a new driver object, createBuffers, start). Every 30 s and
// at the end it prints the process's memory, the platform's live handles and threads and the
// device handles; the summary compares them with the figures after the first object was
// set up. Not part of the test run: a soak takes minutes (tools/run-soak.sh).
//
//   soak [--seconds S] [--rate-every S] [--reset-every S] [--driver PATH]
#include "asio.h"
#include "nxkd_sim.h"
#include "precise_time.h"
#include "test_hooks.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// {6B3E91C4-52D7-4a0f-9E21-C5A8D04F7B36}, as a host knows it.
const CLSID CLSID_Brixen = {0x6B3E91C4, 0x52D7, 0x4A0F, {0x9E, 0x21, 0xC5, 0xA8, 0xD0, 0x4F, 0x7B, 0x36}};

namespace {

constexpr LONG kFrames = 32;

nxsim::Simulator& Sim()
{
    return nxsim::Simulator::Instance();
}

std::atomic<std::uint64_t> hosted{0};
std::atomic<bool> resetAsked{false};

void BufferSwitch(LONG, ASIOBool)
{
    hosted.fetch_add(1, std::memory_order_relaxed);
}

LONG AsioMessage(LONG selector, LONG value, void*, double*)
{
    if (selector == kAsioSelectorSupported)
        return value == kAsioResetRequest ? 1 : 0;
    if (selector == kAsioResetRequest) {
        resetAsked = true;
        return 1;
    }
    return 0;
}

ASIOCallbacks callbacks = {&BufferSwitch, nullptr, &AsioMessage, nullptr};

struct Figures {
    long rssKb = 0;
    int processThreads = 0;
    int handles = 0;
    int platformThreads = 0;
    int deviceHandles = 0;
};

long StatusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0)
            return std::atol(line.c_str() + length);
    }
    return -1;
}

Figures Measure()
{
    Figures f;
    f.rssKb = StatusField("VmRSS:");
    f.processThreads = static_cast<int>(StatusField("Threads:"));
    f.handles = platform_test::LiveHandleCount();
    f.platformThreads = platform_test::LiveThreadCount();
    f.deviceHandles = Sim().OpenHandles(1);
    return f;
}

void Print(const char* when, double seconds, const Figures& f, std::uint64_t periods, std::uint64_t calls,
           std::uint64_t objects)
{
    std::printf("%-6s %7.1f s  periods %10llu  hosted %10llu  dropped %8llu  objects %5llu  rss %7ld kB  "
                "threads %2d (platform %d)  handles %3d  device handles %d\n",
                when, seconds, static_cast<unsigned long long>(periods), static_cast<unsigned long long>(calls),
                static_cast<unsigned long long>(periods > calls ? periods - calls : 0),
                static_cast<unsigned long long>(objects), f.rssKb, f.processThreads, f.platformThreads, f.handles,
                f.deviceHandles);
    std::fflush(stdout);
}

class Host {
public:
    explicit Host(void* module)
        : getClassObject(reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(module, "DllGetClassObject")))
    {
    }

    // A new driver object, its buffers for every channel at the smallest size, started.
    bool Begin()
    {
        IClassFactory* factory = nullptr;
        if (getClassObject == nullptr ||
            getClassObject(CLSID_Brixen, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
            return false;
        const HRESULT created = factory->CreateInstance(nullptr, CLSID_Brixen, reinterpret_cast<void**>(&driver));
        factory->Release();
        if (created != S_OK || driver->init(nullptr) != ASIOTrue)
            return false;
        LONG inputs = 0, outputs = 0, minimum = 0, maximum = 0, preferred = 0, granularity = 0;
        driver->getChannels(&inputs, &outputs);
        driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
        infos.clear();
        for (LONG i = 0; i < inputs; ++i)
            infos.push_back({ASIOTrue, i, {nullptr, nullptr}});
        for (LONG j = 0; j < outputs; ++j)
            infos.push_back({ASIOFalse, j, {nullptr, nullptr}});
        resetAsked = false;
        hostedAtStart = hosted.load();
        ++objects;
        return minimum == kFrames &&
               driver->createBuffers(infos.data(), static_cast<LONG>(infos.size()), minimum, &callbacks) == ASE_OK &&
               driver->start() == ASE_OK;
    }

    // Stop, dispose, release; adds the object's periods to the totals.
    void End()
    {
        if (driver == nullptr)
            return;
        driver->stop();
        ASIOSamples samples{};
        ASIOTimeStamp stamp{};
        driver->getSamplePosition(&samples, &stamp);
        const std::uint64_t switched = ((static_cast<std::uint64_t>(samples.hi) << 32) | samples.lo) / kFrames;
        // The first switch is the one inside start, which answers no period.
        periods += switched > 0 ? switched - 1 : 0;
        const std::uint64_t calls = hosted.load() - hostedAtStart;
        hostedCalls += calls > 0 ? calls - 1 : 0;
        driver->disposeBuffers();
        driver->Release();
        driver = nullptr;
    }

    IASIO* driver = nullptr;
    std::uint64_t periods = 0;
    std::uint64_t hostedCalls = 0;
    std::uint64_t objects = 0;

private:
    HRESULT (*getClassObject)(REFCLSID, REFIID, void**);
    std::vector<ASIOBufferInfo> infos;
    std::uint64_t hostedAtStart = 0;
};

double Seconds(std::uint64_t sinceNs)
{
    return static_cast<double>(PreciseNowNs() - sinceNs) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 600;
    double rateEvery = 4;
    double resetEvery = 7;
    std::string path = NX_DEFAULT_DRIVER_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (flag == "--rate-every")
            rateEvery = std::atof(argv[i + 1]);
        else if (flag == "--reset-every")
            resetEvery = std::atof(argv[i + 1]);
        else if (flag == "--driver")
            path = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: soak [--seconds S] [--rate-every S] [--reset-every S] [--driver PATH]\n");
            return 2;
        }
    }

    Sim().Reset();
    nxsim::DeviceConfig device;  // 48000 Hz, 2 in / 2 out, 4 bytes, 32 to 2048 frames, real time
    device.loopback = true;
    Sim().AddDevice(1, device);
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "soak: %s\n", dlerror());
        return 1;
    }

    const Figures none = Measure();  // before any driver object
    Host host(module);
    if (!host.Begin()) {
        std::fprintf(stderr, "soak: the first driver object does not stream\n");
        return 1;
    }
    const std::uint64_t begin = PreciseNowNs();
    // Let the first object settle (the worker thread, the first periods) before the baseline.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Figures first = Measure();
    Print("start", Seconds(begin), first, host.periods, host.hostedCalls, host.objects);

    const double rates[] = {44100.0, 96000.0, 48000.0};
    int nextRate = 0;
    double lastRate = 0;
    double lastReset = 0;
    double lastPrint = 0;
    int failures = 0;
    std::uint64_t rateChanges = 0;
    std::uint64_t resets = 0;
    int mostHandles = first.handles;
    int mostThreads = first.platformThreads;
    while (Seconds(begin) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The simulator keeps a request log for tests; it is not the driver's memory.
        Sim().ClearLog();
        const double now = Seconds(begin);
        if (now - lastRate >= rateEvery) {
            lastRate = now;
            // While streaming: the change meets existing buffers, so the driver asks for a reset.
            if (host.driver != nullptr && host.driver->setSampleRate(rates[nextRate]) == ASE_OK)
                ++rateChanges;
            nextRate = (nextRate + 1) % 3;
        }
        if (now - lastReset >= resetEvery) {
            lastReset = now;
            Sim().Notify(1, 1);  // the kernel driver asks the host for a reset
        }
        if (resetAsked.load()) {
            ++resets;
            host.End();
            if (!host.Begin()) {
                ++failures;
                std::fprintf(stderr, "soak: a new driver object does not stream (%.1f s)\n", now);
                host.End();
                if (!host.Begin())
                    break;
            }
        }
        if (now - lastPrint >= 30) {
            lastPrint = now;
            const Figures sample = Measure();
            mostHandles = std::max(mostHandles, sample.handles);
            mostThreads = std::max(mostThreads, sample.platformThreads);
            Print("at", now, sample, host.periods, host.hostedCalls, host.objects);
        }
    }
    host.End();
    const Figures after = Measure();
    Print("end", Seconds(begin), after, host.periods, host.hostedCalls, host.objects);
    std::printf("frequency changes %llu, resets handled %llu, objects %llu, failures %d\n",
                static_cast<unsigned long long>(rateChanges), static_cast<unsigned long long>(resets),
                static_cast<unsigned long long>(host.objects), failures);
    // Flat: while streaming no sample holds more handles or threads than the first object
    // did, and after the last release everything is back to where it was before the first
    // object; memory is reported, not judged.
    const bool flat = mostHandles == first.handles && mostThreads == first.platformThreads &&
                      after.handles == none.handles && after.platformThreads == none.platformThreads &&
                      after.deviceHandles == 0;
    std::printf("before the first object: handles %d, platform threads %d; first object streaming: %d, %d; "
                "most while streaming: %d, %d; after the last release: %d, %d (device handles %d): %s\n",
                none.handles, none.platformThreads, first.handles, first.platformThreads, mostHandles, mostThreads,
                after.handles, after.platformThreads, after.deviceHandles, flat ? "flat" : "NOT FLAT");
    dlclose(module);
    return flat && failures == 0 ? 0 : 1;
}
