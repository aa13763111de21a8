// Hosts that misuse the driver: calls in every wrong order, null and out-of-range arguments
// on every slot, the last Release while streaming, several host threads calling at once,
// and bufferSwitch callbacks slower than a period. The driver answers each with its
// documented refusal, never crashes or hangs, and its release leaves nothing behind.
#include "stream_support.h"
#include "test_hooks.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace {

using stream_support::StreamTest;

// Frames per buffer for the manual-clock tests.
constexpr LONG kSize = 64;

// The handle and thread counts are taken after the base SetUp, so ReleaseAndCheck measures only
// what the test's driver left behind.
class HostileHost : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        handlesBefore = platform_test::LiveHandleCount();
        threadsBefore = platform_test::LiveThreadCount();
    }

    // Releases the driver (the last reference) and checks that nothing is left.
    void ReleaseAndCheck()
    {
        ASSERT_NE(driver, nullptr);
        // 0 means this was the last reference, so the driver object must tear everything down now.
        EXPECT_EQ(driver->Release(), 0u);
        driver = nullptr;
        // Polled rather than read once, so threads that are still ending after Release get time to
        // finish.
        EXPECT_TRUE(WaitFor([&] { return platform_test::LiveThreadCount() == threadsBefore; }));
        EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
        // Device 1 in the simulator must show no open handle, no mapping and no stream, and the
        // library must agree to unload.
        EXPECT_EQ(Sim().OpenHandles(1), 0);
        EXPECT_FALSE(Sim().IsMapped(1));
        EXPECT_FALSE(Sim().IsStreaming(1));
        EXPECT_EQ(library.CanUnloadNow(), S_OK);
    }

    int handlesBefore = 0;
    int threadsBefore = 0;
};

enum class Call { Create, Dispose, Start, Stop, Periods };
struct Expected {
    Call call;
    ASIOError result;
};
// A scripted sequence of host calls, each with the result the driver must give; a Periods step
// only advances the clock, and its result is not checked.
struct Order {
    const char* name;
    std::vector<Expected> steps;
};

TEST_F(HostileHost, CallsInEveryWrongOrder)
{
    // For example, disposeBuffers while streaming succeeds and ends the stream, after which start
    // and stop both get ASE_InvalidMode because no buffers remain. The last order ends while still
    // streaming, which leaves the final Release to ReleaseAndCheck.
    const Order orders[] = {
        {"start before createBuffers", {{Call::Start, ASE_InvalidMode}}},
        {"stop without buffers", {{Call::Stop, ASE_InvalidMode}}},
        {"disposeBuffers without buffers", {{Call::Dispose, ASE_InvalidMode}}},
        {"createBuffers twice", {{Call::Create, ASE_OK}, {Call::Create, ASE_InvalidMode}, {Call::Start, ASE_OK},
                                 {Call::Periods, ASE_OK}}},
        {"disposeBuffers twice", {{Call::Create, ASE_OK}, {Call::Dispose, ASE_OK}, {Call::Dispose, ASE_InvalidMode},
                                  {Call::Start, ASE_InvalidMode}}},
        {"start twice", {{Call::Create, ASE_OK}, {Call::Start, ASE_OK}, {Call::Periods, ASE_OK}, {Call::Start, ASE_OK},
                         {Call::Periods, ASE_OK}}},
        {"stop twice, then start", {{Call::Create, ASE_OK}, {Call::Start, ASE_OK}, {Call::Stop, ASE_OK},
                                    {Call::Stop, ASE_OK}, {Call::Start, ASE_OK}, {Call::Periods, ASE_OK}}},
        {"disposeBuffers while streaming, then start",
         {{Call::Create, ASE_OK}, {Call::Start, ASE_OK}, {Call::Periods, ASE_OK}, {Call::Dispose, ASE_OK},
          {Call::Start, ASE_InvalidMode}, {Call::Stop, ASE_InvalidMode}}},
        {"createBuffers after disposeBuffers while streaming",
         {{Call::Create, ASE_OK}, {Call::Start, ASE_OK}, {Call::Dispose, ASE_OK}, {Call::Create, ASE_OK},
          {Call::Start, ASE_OK}, {Call::Periods, ASE_OK}}},
        {"last Release while streaming", {{Call::Create, ASE_OK}, {Call::Start, ASE_OK}, {Call::Periods, ASE_OK}}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        // Each order starts from a reset device and a newly opened driver, and ends with a full
        // release check, so the orders cannot affect one another.
        Sim().Reset();
        Open();
        host.ClearCalls();
        for (const Expected& step : order.steps) {
            switch (step.call) {
            case Call::Create: EXPECT_EQ(Create(1, 2, kSize), step.result); break;
            case Call::Dispose: EXPECT_EQ(driver->disposeBuffers(), step.result); break;
            case Call::Start: EXPECT_EQ(driver->start(), step.result); break;
            case Call::Stop: EXPECT_EQ(driver->stop(), step.result); break;
            case Call::Periods: Periods(2, kSize); break;
            }
        }
        ReleaseAndCheck();
    }
}

TEST_F(HostileHost, LastReleaseWhileStreamingInRealTime)
{
    // Real time, so the worker thread is running on its own clock when the last reference goes.
    Open(nxsim::DeviceConfig{});  // the real-time clock
    ASSERT_EQ(Create(2, 2, 32), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    // More than 20 switches shows the stream is really running before the release.
    ASSERT_TRUE(WaitFor([&] { return host.BufferSwitchCount() > 20; }));
    ReleaseAndCheck();
}

// Every slot with null pointers and arguments outside what it takes: each answers with its
// refusal and writes nothing it was not given.
TEST_F(HostileHost, NullAndOutOfRangeArgumentsOnEverySlot)
{
    Open();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Null output buffers: only the absence of a crash is checked.
    driver->getDriverName(nullptr);
    driver->getErrorMessage(nullptr);
    EXPECT_EQ(driver->init(reinterpret_cast<void*>(-1)), ASIOTrue);
    EXPECT_EQ(driver->getChannels(nullptr, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getLatencies(nullptr, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getBufferSize(nullptr, nullptr, nullptr, nullptr), ASE_InvalidParameter);
    // Each rate is refused: NaN, the infinities, zero and negatives, 1e300, a value just above the
    // 32-bit range, and a fractional 48000.5.
    for (double rate : {nan, infinity, -infinity, -1.0, 0.0, 1e300, 4294967295.5, 48000.5})
        EXPECT_EQ(driver->canSampleRate(rate), ASE_NoClock) << rate;
    for (double rate : {nan, infinity, -1.0, 0.0, 1e300})
        EXPECT_EQ(driver->setSampleRate(rate), ASE_NoClock) << rate;
    EXPECT_EQ(driver->getSampleRate(nullptr), ASE_InvalidParameter);
    LONG count = 4;
    EXPECT_EQ(driver->getClockSources(nullptr, &count), ASE_InvalidParameter);
    for (LONG reference : {INT_MIN, -1, 1, INT_MAX})
        EXPECT_EQ(driver->setClockSource(reference), ASE_InvalidParameter);
    ASIOSamples samples{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(driver->getSamplePosition(nullptr, &stamp), ASE_InvalidParameter);
    EXPECT_EQ(driver->getSamplePosition(&samples, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_InvalidParameter);
    for (LONG channel : {INT_MIN, -1, 512, INT_MAX}) {
        ASIOChannelInfo info{};
        info.channel = channel;
        // Alternates the direction: INT_MIN and 512 give 0 (output), while -1 and INT_MAX give 1
        // (input).
        info.isInput = channel & 1;
        EXPECT_EQ(driver->getChannelInfo(&info), ASE_InvalidParameter) << channel;
    }
    ASIOBufferInfo entries[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    EXPECT_EQ(driver->createBuffers(nullptr, 2, kSize, host.Callbacks()), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(entries, -1, kSize, host.Callbacks()), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(entries, 2, kSize, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->createBuffers(entries, 2, INT_MIN, host.Callbacks()), ASE_InvalidParameter);
    // An oversized and a zero buffer size are refused as ASE_NoMemory, while INT_MIN is
    // ASE_InvalidParameter.
    EXPECT_EQ(driver->createBuffers(entries, 2, INT_MAX, host.Callbacks()), ASE_NoMemory);
    EXPECT_EQ(driver->createBuffers(entries, 2, 0, host.Callbacks()), ASE_NoMemory);
    // Unknown selectors and a null argument; the results are not checked, only that the driver
    // survives.
    for (LONG selector : {INT_MIN, -1, 0, 17, 100, INT_MAX})
        driver->future(selector, nullptr);
    // None of it left buffers or a stream behind; the driver still streams.
    EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode);
    // The refused createBuffers calls left nothing mapped on the device.
    EXPECT_FALSE(Sim().IsMapped(1));
    ASSERT_EQ(Create(1, 1, kSize), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    Periods(2, kSize);
    ReleaseAndCheck();
}

// Four host threads call every slot (but controlPanel, which starts a program) in random
// order on one driver object while a fifth completes periods; then the last Release.
TEST_F(HostileHost, SeveralHostThreadsCallAtOnce)
{
    nxsim::DeviceConfig config = stream_support::ManualDevice();
    config.bufferSize = {64, 2048, 256, 64};
    Open(config);
    std::atomic<bool> hostsDone{false};
    // Advances the manual clock one step about every 0.5 ms until the host threads finish, so any
    // stream they start produces switches.
    std::thread clock([&] {
        while (!hostsDone.load()) {
            Sim().Advance(1, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::atomic<int> starts{0};
    // Fixed seeds 1 to 4 repeat each thread's call sequence between runs; only the interleaving of
    // the threads varies.
    auto hostThread = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<ASIOBufferInfo> entries = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        for (int i = 0; i < 300; ++i) {
            LONG a = 0, b = 0, c = 0, d = 0;
            ASIOSampleRate rate = 0;
            ASIOSamples samples{};
            ASIOTimeStamp stamp{};
            ASIOChannelInfo info{};
            ASIOClockSource clocks[2];
            // Sixteen cases with createBuffers on two of them, so it is drawn twice as often as
            // any other call.
            switch (rng() % 16) {
            case 0: driver->getChannels(&a, &b); break;
            case 1: driver->getLatencies(&a, &b); break;
            case 2: driver->getBufferSize(&a, &b, &c, &d); break;
            case 3: driver->canSampleRate(rng() % 2 ? 48000.0 : 44100.0); break;
            case 4: driver->getSampleRate(&rate); break;
            case 5: driver->setSampleRate(48000.0); break;
            // a is set to 2 before the call because it gives the capacity of clocks.
            case 6: a = 2; driver->getClockSources(clocks, &a); break;
            case 7: driver->getSamplePosition(&samples, &stamp); break;
            case 8:
                info.channel = static_cast<LONG>(rng() % 4);
                info.isInput = static_cast<ASIOBool>(rng() % 2);
                driver->getChannelInfo(&info);
                break;
            case 9:
            case 10:
                // The buffer size is 64 or 128 frames.
                driver->createBuffers(entries.data(), static_cast<LONG>(entries.size()), 64 * (1 + rng() % 2),
                                      host.Callbacks());
                break;
            case 11: driver->disposeBuffers(); break;
            case 12:
                // Only successful starts are counted, which is the lower bound used for the switch
                // count below.
                if (driver->start() == ASE_OK)
                    ++starts;
                break;
            case 13: driver->stop(); break;
            case 14: driver->outputReady(); break;
            case 15: driver->future(kAsioCanTimeInfo, nullptr); break;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed)
        threads.emplace_back(hostThread, seed);
    for (std::thread& thread : threads)
        thread.join();
    hostsDone = true;
    clock.join();
    EXPECT_GT(starts.load(), 0);
    EXPECT_GE(host.BufferSwitchCount(), starts.load());  // every start switches once at least
    ReleaseAndCheck();
}

// A host whose bufferSwitch takes three periods: the driver skips the periods it missed
// without calling the host, the stream keeps going, and stop and the release still return.
TEST_F(HostileHost, BufferSwitchSlowerThanAPeriod)
{
    // At 48 kHz, 32 frames take about 0.67 ms, so the 2 ms callback below spans three periods.
    Open(nxsim::DeviceConfig{});  // the real-time clock, 32 frames: 0.67 ms periods
    ASSERT_EQ(Create(2, 2, 32), ASE_OK);
    host.OnBufferSwitch([](LONG) { std::this_thread::sleep_for(std::chrono::microseconds(2000)); });
    ASSERT_EQ(driver->start(), ASE_OK);
    std::uint64_t last = 0;
    bool monotonic = true;
    // The position is sampled on every poll to check it never goes backwards while periods are
    // being skipped.
    ASSERT_TRUE(WaitFor([&] {
        const std::uint64_t now = Position();
        monotonic = monotonic && now >= last;
        last = now;
        return host.BufferSwitchCount() > 20;
    }, 30000));
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(driver->stop(), ASE_OK);
    // The host saw fewer switches than the periods that passed: the others were skipped.
    EXPECT_GT(Position() / 32, static_cast<std::uint64_t>(host.BufferSwitchCount()));
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    ReleaseAndCheck();
}

}  // namespace
