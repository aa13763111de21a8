// The kernel driver misbehaving while the host streams: position replies that jump
// backwards or leave 0 to 63, a period event signalled far too often or not at all. No host
// call hangs, the host gets no burst of switches for one period, the stream goes back to
// one switch per period once the kernel driver behaves, and the release is clean.
#include "stream_support.h"
#include "test_hooks.h"

#include <atomic>
#include <thread>

namespace {

using stream_support::StreamTest;

constexpr LONG kSize = 64;

// Rewrites the kernel period word of every position reply while `active`.
struct PositionRewrite {
    std::atomic<bool> active{false};
    std::atomic<ULONG> period{0};
    std::atomic<bool> backwards{false};  // report the true period minus `period` instead

    static void Filter(DWORD code, void* out, DWORD outSize, BOOL* result, void* context)
    {
        PositionRewrite* self = static_cast<PositionRewrite*>(context);
        if (code != IOCTL_NXKD_GET_STREAM_POSITION || !*result || outSize < sizeof(NxStreamPositionRecord) ||
            !self->active.load())
            return;
        NxStreamPositionRecord* record = static_cast<NxStreamPositionRecord*>(out);
        record->kernelPeriod = self->backwards.load() ? (record->kernelPeriod + 64 - self->period.load()) % 64
                                                       : self->period.load();
    }
};

class StreamingFaults : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        handlesBefore = platform_test::LiveHandleCount();
        threadsBefore = platform_test::LiveThreadCount();
        platform_test::SetDeviceReplyFilter(&PositionRewrite::Filter, &rewrite);
    }
    void TearDown() override
    {
        platform_test::SetDeviceReplyFilter(nullptr, nullptr);
        StreamTest::TearDown();
        EXPECT_TRUE(WaitFor([&] { return platform_test::LiveThreadCount() == threadsBefore; }));
        EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
        EXPECT_EQ(Sim().OpenHandles(1), 0);
        EXPECT_FALSE(Sim().IsMapped(1));
    }

    // A host call that must come back: run on its own thread and waited for with a bound.
    ASIOError Bounded(const std::function<ASIOError()>& call)
    {
        std::atomic<bool> done{false};
        std::atomic<ASIOError> result{ASE_HWMalfunction};
        std::thread caller([&] {
            result = call();
            done = true;
        });
        const bool returned = WaitFor([&] { return done.load(); }, 10000);
        if (!returned) {
            std::fprintf(stderr, "a host call did not return\n");
            std::_Exit(1);
        }
        caller.join();
        return result.load();
    }

    // One period signalled; waits until its handler run has asked for the position.
    void OnePeriod()
    {
        const size_t asked = Requests(IOCTL_NXKD_GET_STREAM_POSITION).size();
        Sim().Advance(1, 1);
        ASSERT_TRUE(WaitFor([&] { return Requests(IOCTL_NXKD_GET_STREAM_POSITION).size() > asked; }));
    }

    PositionRewrite rewrite;
    int handlesBefore = 0;
    int threadsBefore = 0;
};

TEST_F(StreamingFaults, PositionRepliesOutsideTheRingOrBackwards)
{
    Open();
    ASSERT_EQ(Create(1, 1, kSize), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    Periods(3, kSize);

    struct Reply {
        ULONG period;
        bool backwards;
    };
    const Reply replies[] = {{64, false}, {1000, false}, {0xFFFFFFFFu, false}, {0x80000000u, false},
                             {5, true},   {32, true},    {63, true}};
    for (const Reply& reply : replies) {
        SCOPED_TRACE(std::to_string(reply.period) + (reply.backwards ? " back" : ""));
        rewrite.period = reply.period;
        rewrite.backwards = reply.backwards;
        rewrite.active = true;
        for (int i = 0; i < 4; ++i) {
            const int before = host.BufferSwitchCount();
            const std::uint64_t position = Position();
            OnePeriod();
            // The run has ended once stop (which waits for it) returns; then restart.
            ASSERT_EQ(Bounded([&] { return driver->stop(); }), ASE_OK);
            const int hosted = host.BufferSwitchCount() - before;
            EXPECT_LE(hosted, 2) << "switches for one period";
            EXPECT_GE(Position(), position);
            ASSERT_EQ(Bounded([&] { return driver->start(); }), ASE_OK);
        }
        rewrite.active = false;
        // Sane replies again: one switch per period.
        Periods(2, kSize);
        const int before = host.BufferSwitchCount();
        for (int i = 0; i < 3; ++i)
            Periods(1, kSize);
        EXPECT_EQ(host.BufferSwitchCount() - before, 3);
    }
    EXPECT_EQ(Bounded([&] { return driver->disposeBuffers(); }), ASE_OK);
}

TEST_F(StreamingFaults, PeriodEventFarTooOftenOrNever)
{
    Open();
    ASSERT_EQ(Create(1, 1, kSize), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    Periods(2, kSize);

    // Thousands of signals without a completed period: nothing to switch.
    const int before = host.BufferSwitchCount();
    for (int i = 0; i < 5000; ++i)
        Sim().Advance(1, 0);
    Periods(1, kSize);
    EXPECT_EQ(host.BufferSwitchCount() - before, 1);

    // Periods complete but the event never comes: no switch, and every host call returns.
    const int quiet = host.BufferSwitchCount();
    Sim().Advance(1, 10, false);
    ASIOSamples samples{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(Bounded([&] { return driver->getSamplePosition(&samples, &stamp); }), ASE_OK);
    EXPECT_EQ(host.BufferSwitchCount(), quiet);
    EXPECT_EQ(Bounded([&] { return driver->stop(); }), ASE_OK);
    EXPECT_EQ(Bounded([&] { return driver->disposeBuffers(); }), ASE_OK);
}

}  // namespace
