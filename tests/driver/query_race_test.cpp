// Queries that take no lock (getLatencies, getChannelInfo) on one host thread while another
// creates and disposes buffers: every answer is one the driver could give before or after
// a createBuffers or disposeBuffers, and (under ThreadSanitizer) nothing they read is
// written unsynchronised by the other thread.
#include "stream_support.h"

#include <atomic>
#include <thread>

namespace {

using stream_support::StreamTest;

TEST_F(StreamTest, LatencyAndChannelQueriesRaceBufferCreation)
{
    nxsim::DeviceConfig config = stream_support::ManualDevice();
    config.latencyLevel = 2;  // differs from the driver's default copy (5) until the first read
    Open(config);

    // The figures without buffers (preferred size 256) and with buffers of 64 frames.
    LONG inNone = 0, outNone = 0;
    ASSERT_EQ(driver->getLatencies(&inNone, &outNone), ASE_OK);
    ASSERT_EQ(Create(1, 2, 64), ASE_OK);
    LONG inBuffers = 0, outBuffers = 0;
    ASSERT_EQ(driver->getLatencies(&inBuffers, &outBuffers), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    ASSERT_NE(inNone, inBuffers);

    constexpr int kRounds = 200;
    std::atomic<bool> creatorDone{false};
    std::atomic<int> created{0};
    std::thread creator([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (Create(1, 2, 64) == ASE_OK)
                ++created;
            driver->disposeBuffers();
        }
        creatorDone = true;
    });
    int odd = 0;
    int queries = 0;
    while (!creatorDone.load() || queries < kRounds) {
        LONG in = 0, out = 0;
        const bool known = driver->getLatencies(&in, &out) == ASE_OK &&
                           ((in == inNone && out == outNone) || (in == inBuffers && out == outBuffers));
        ASIOChannelInfo info{};
        info.channel = 1;
        info.isInput = ASIOFalse;
        const bool channel = driver->getChannelInfo(&info) == ASE_OK &&
                             (info.isActive == ASIOTrue || info.isActive == ASIOFalse);
        info.channel = 0;
        info.isInput = ASIOTrue;
        const bool input = driver->getChannelInfo(&info) == ASE_OK;
        odd += (known && channel && input) ? 0 : 1;
        ++queries;
    }
    creator.join();
    EXPECT_EQ(created.load(), kRounds);
    EXPECT_EQ(odd, 0) << "of " << queries << " queries";
}

}  // namespace
