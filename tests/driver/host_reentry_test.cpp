// Hosts that call back into the driver from inside bufferSwitch on the worker thread while
// another host thread is inside an operation that holds the driver's API lock. The worker
// thread holds the stream lock during the switch; the operations that need the API lock
// would wait for it while the other thread waits for the stream lock: they are refused
// instead, and everything a host may do during a switch keeps working.
#include "stream_support.h"

#include <atomic>
#include <thread>

namespace {

using stream_support::StreamTest;

constexpr LONG kSize = 256;

struct ReentryCase {
    const char* name;
    ASIOError (*call)(IASIO* driver, std::vector<ASIOBufferInfo>* infos, ASIOCallbacks* callbacks);
};

const ReentryCase kApiLockCalls[] = {
    {"createBuffers",
     [](IASIO* d, std::vector<ASIOBufferInfo>* infos, ASIOCallbacks* cb) {
         return d->createBuffers(infos->data(), static_cast<LONG>(infos->size()), kSize, cb);
     }},
    {"disposeBuffers", [](IASIO* d, std::vector<ASIOBufferInfo>*, ASIOCallbacks*) { return d->disposeBuffers(); }},
    {"start", [](IASIO* d, std::vector<ASIOBufferInfo>*, ASIOCallbacks*) { return d->start(); }},
    {"setSampleRate", [](IASIO* d, std::vector<ASIOBufferInfo>*, ASIOCallbacks*) { return d->setSampleRate(48000.0); }},
};

class HostReentry : public StreamTest, public ::testing::WithParamInterface<ReentryCase> {};

// Thread B changes the frequency while buffers exist: it takes the API lock, changes the
// frequency, and then needs the stream lock to ask the host for a reset. The worker, inside
// bufferSwitch, makes its call once B is past the frequency change (its status store is in
// the log), that is while B holds the API lock.
TEST_P(HostReentry, ApiLockCallInsideTheSwitchIsRefusedWhileAnotherThreadHoldsTheApiLock)
{
    Open();
    ASSERT_EQ(Create(2, 2, kSize), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    Sim().ClearLog();

    std::atomic<int> phase{0};  // 1: worker inside the switch, 2: worker's call returned
    std::atomic<ASIOError> workerResult{ASE_OK};
    std::atomic<bool> otherThreadSeen{false};
    IASIO* d = driver;
    std::vector<ASIOBufferInfo>* entries = &infos;
    ASIOCallbacks* cb = host.Callbacks();
    const ReentryCase victim = GetParam();
    host.OnBufferSwitch([&, d, entries, cb, victim](LONG) {
        int expected = 0;
        if (!phase.compare_exchange_strong(expected, 1))
            return;  // only the first switch on the worker thread
        otherThreadSeen = WaitFor([] { return !Requests(IOCTL_NXKD_SET_ASIO_STATUS).empty(); });
        workerResult = victim.call(d, entries, cb);
        phase = 2;
    });

    Sim().Advance(1, 1);
    ASSERT_TRUE(WaitFor([&] { return phase.load() >= 1; }));
    std::atomic<bool> otherDone{false};
    std::atomic<ASIOError> otherResult{ASE_NoClock};
    std::thread other([&] {
        otherResult = d->setSampleRate(44100.0);
        otherDone = true;
    });
    const bool finished = WaitFor([&] { return phase.load() == 2 && otherDone.load(); }, 20000);
    if (!finished) {
        // A deadlock cannot be unwound: the threads stay blocked and the release would hang.
        std::fprintf(stderr, "%s inside bufferSwitch: deadlock (worker call returned: %d, other thread returned: %d)\n",
                     victim.name, phase.load() == 2, otherDone.load());
        std::fflush(stderr);
        std::_Exit(1);
    }
    other.join();
    EXPECT_TRUE(otherThreadSeen.load());
    EXPECT_EQ(workerResult.load(), ASE_InvalidMode) << victim.name;
    EXPECT_EQ(otherResult.load(), ASE_OK);
    // The frequency change met existing buffers: the other thread asked the host for a reset.
    bool resetAsked = false;
    for (const HostCall& call : host.Calls())
        resetAsked = resetAsked || (call.kind == HostCall::AsioMessage && call.a == kAsioResetRequest);
    EXPECT_TRUE(resetAsked);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(Calls, HostReentry, ::testing::ValuesIn(kApiLockCalls),
                         [](const ::testing::TestParamInfo<ReentryCase>& param) { return std::string(param.param.name); });

// Without a competing thread the refusal is the same (a host cannot tell whether another
// of its threads holds the lock at that moment), and every call that needs no API lock
// works inside the switch as before; the stream goes on afterwards.
TEST_F(StreamTest, InsideTheSwitchApiLockCallsAreRefusedAndTheOthersWork)
{
    Open();
    ASSERT_EQ(Create(2, 2, kSize), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);

    struct Seen {
        ASIOError apiCalls[4];
        ASIOError position, latencies, bufferSize, sampleRate, canRate, channelInfo, channels, clocks;
        ASIOError ready;
    };
    Seen seen{};
    std::atomic<bool> done{false};
    IASIO* d = driver;
    std::vector<ASIOBufferInfo>* entries = &infos;
    ASIOCallbacks* cb = host.Callbacks();
    std::atomic<bool> busy{false};
    host.OnBufferSwitch([&, d, entries, cb](LONG) {
        if (done.load() || busy.exchange(true))
            return;  // once, and not again from a nested switch
        for (int i = 0; i < 4; ++i)
            seen.apiCalls[i] = kApiLockCalls[i].call(d, entries, cb);
        ASIOSamples samples{};
        ASIOTimeStamp stamp{};
        seen.position = d->getSamplePosition(&samples, &stamp);
        LONG in = 0, out = 0, a = 0, b = 0, c = 0, g = 0;
        seen.latencies = d->getLatencies(&in, &out);
        seen.bufferSize = d->getBufferSize(&a, &b, &c, &g);
        ASIOSampleRate rate = 0;
        seen.sampleRate = d->getSampleRate(&rate);
        seen.canRate = d->canSampleRate(48000.0);
        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = ASIOTrue;
        seen.channelInfo = d->getChannelInfo(&info);
        seen.channels = d->getChannels(&in, &out);
        ASIOClockSource clock{};
        LONG count = 1;
        seen.clocks = d->getClockSources(&clock, &count);
        seen.ready = d->outputReady();
        done = true;
    });
    Periods(1, kSize);
    ASSERT_TRUE(done.load());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(seen.apiCalls[i], ASE_InvalidMode) << kApiLockCalls[i].name;
    for (ASIOError result : {seen.position, seen.latencies, seen.bufferSize, seen.sampleRate, seen.canRate,
                             seen.channelInfo, seen.channels, seen.clocks, seen.ready})
        EXPECT_EQ(result, ASE_OK);

    // The refused calls changed nothing: the same buffers keep streaming.
    Periods(3, kSize);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

}  // namespace
