// A driver object streaming in this process while other processes act on the same
// simulated device with nxsim: an unplug reaches its removal event, it releases the
// device and asks the host for a reset; a frequency set as the settings program sets it
// reaches the host as a reset request, and the next driver object runs at the new frequency.
#include "asio.h"
#include "driver_host.h"
#include "nxkd_sim.h"
#include "sim_log.h"
#include "sim_peer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sim_peer::ConfigFile;
using sim_peer::RunNxsim;

class SharedDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(Sim().AttachShared(config.path, &error)) << error;
        driver = library.CreateDriver();
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    }

    void TearDown() override
    {
        if (driver != nullptr)
            driver->Release();
        Sim().Reset();
    }

    // Buffers on every channel, started; returns once the host has had a few switches.
    void Stream()
    {
        ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
        ASSERT_EQ(driver->createBuffers(infos, 2, 256, host.Callbacks()), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(WaitFor([&] { return host.BufferSwitchCount() >= 5; }));
    }

    bool ResetRequested()
    {
        for (const HostCall& call : host.Calls()) {
            if (call.kind == HostCall::AsioMessage && call.a == kAsioResetRequest)
                return true;
        }
        return false;
    }

    ConfigFile config{"[device 1]\nclock = realtime\nbuffer_size = 256 256 256 0\n"};
    DriverLibrary library;
    TestHost host;
    IASIO* driver = nullptr;
};

TEST_F(SharedDeviceTest, AnUnplugInAnotherProcessReleasesTheStreamingDevice)
{
    Stream();
    ASSERT_EQ(0, RunNxsim(config.path, {"unplug", "1"}));
    // The worker thread releases the block, unregisters and closes the handle.
    ASSERT_TRUE(WaitFor([] { return Sim().OpenHandles(1) == 0; }));
    EXPECT_FALSE(Sim().IsMapped(1));
    EXPECT_FALSE(Sim().IsStreaming(1));
    // The host, whose stream died with the device, is asked for a reset.
    EXPECT_TRUE(WaitFor([&] { return ResetRequested(); }));
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    driver = nullptr;
}

TEST_F(SharedDeviceTest, AFrequencySetInAnotherProcessAsksTheHostForAReset)
{
    Stream();
    std::string output;
    ASSERT_EQ(0, RunNxsim(config.path, {"status", "1"}, &output));
    EXPECT_NE(std::string::npos, output.find("1 device(s) at 48000 Hz")) << output;
    ASSERT_EQ(0, RunNxsim(config.path, {"rate", "1", "96000"}));
    ASSERT_TRUE(WaitFor([&] { return ResetRequested(); }));

    // The host resets as a host does: a new driver object, at the new frequency.
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    host.ClearCalls();
    driver = library.CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(96000.0, rate);
    Stream();
    EXPECT_FALSE(ResetRequested());
    ASSERT_EQ(0, RunNxsim(config.path, {"status", "1"}, &output));
    EXPECT_NE(std::string::npos, output.find("1 device(s) at 96000 Hz")) << output;
}

}  // namespace
