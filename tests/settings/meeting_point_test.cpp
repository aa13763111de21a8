// The settings program and the ASIO driver meet only in the kernel driver: the level the
// dialog writes reaches a host's driver object at its next createBuffers, and the ASIO
// status the driver stores is what the dialog shows while a host streams. Here both run in
// one process on one simulated device: the headless dialog on its GUI thread, the driver
// library loaded as a host loads it.
#include "asio.h"
#include "driver_host.h"
#include "headless_driver.h"
#include "asio_ours.h"
#include "nxkd_requests.h"
#include "resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr LONG kPreferredFrames = 256;  // the simulated device's preferred buffer size

struct Latencies {
    LONG input = 0;
    LONG output = 0;
};

class MeetingPoint : public testing::Test {
protected:
    void TearDown() override
    {
        if (driver != nullptr) {
            driver->stop();
            driver->disposeBuffers();
            driver->Release();
        }
    }

    void CreateDriverObject()
    {
        driver = library.CreateDriver();
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(ASIOTrue, driver->init(nullptr));
    }

    ASIOError CreateBuffers()
    {
        for (int i = 0; i < 4; ++i)
            infos[i] = ASIOBufferInfo{i < 2 ? ASIOTrue : ASIOFalse, i % 2, {nullptr, nullptr}};
        return driver->createBuffers(infos, 4, kPreferredFrames, host.Callbacks());
    }

    Latencies Current()
    {
        Latencies latencies;
        EXPECT_EQ(ASE_OK, driver->getLatencies(&latencies.input, &latencies.output));
        return latencies;
    }

    // What the driver's latency arithmetic gives at a level for the preferred size.
    static LONG ExpectedOutputLatency(DWORD rate, LONG level)
    {
        const LatencyOffsets offsets = ComputeLatencyOffsets(kPreferredFrames, rate, level);
        return static_cast<LONG>(offsets.latencyPart + offsets.outputLead);
    }

    // The user sets the level in the dialog and applies it.
    void ApplyLevelInDialog(int level)
    {
        ASSERT_TRUE(ui.StartProgram());
        ASSERT_EQ(ui_scenario::Dialog::Main, ui.CurrentDialog());
        ui.MoveSlider(IDC_SLD_LATENCY, level);
        ui.Click(IDC_BTN_APPLY);
        EXPECT_FALSE(ui.MessageBoxShown());
        // The host's driver object keeps the device in use: Close reminds of it.
        ui.Click(IDC_BTN_CLOSE);
        ui_scenario::MessageBoxInfo box;
        ASSERT_TRUE(ui.MessageBoxShown(&box));
        EXPECT_EQ(std::string("Device currently used by another application.\nTo have settings take effect, quit "
                              "all such applications, then restart the application."),
                  box.text);
        ui.AnswerMessageBox(IDOK);
        EXPECT_TRUE(ui.WaitProgramEnd());
    }

    HeadlessDriver headless;
    ui_scenario::UiDriver& ui = headless;  // the scenario interface, with its default arguments
    DriverLibrary library;
    TestHost host;
    IASIO* driver = nullptr;
    ASIOBufferInfo infos[4] = {};
};

TEST_F(MeetingPoint, LevelAppliedInTheDialogReachesTheDriverAtItsNextCreateBuffers)
{
    ui.PlugDevice(1);  // 48000 Hz, level 5
    CreateDriverObject();
    ASSERT_EQ(ASE_OK, CreateBuffers());
    const Latencies atLevel5 = Current();
    EXPECT_EQ(ExpectedOutputLatency(48000, 5), atLevel5.output);

    ApplyLevelInDialog(9);
    const std::vector<std::uint8_t> record = ui.DeviceSettings(1);
    ASSERT_EQ(sizeof(NxSettingsRecord), record.size());
    NxSettingsRecord written;
    std::memcpy(&written, record.data(), sizeof(written));
    EXPECT_EQ(9, written.latencyLevel);

    // The buffers made before the change keep the level they were made with ...
    EXPECT_EQ(atLevel5.output, Current().output);
    // ... the next createBuffers reads the record again.
    ASSERT_EQ(ASE_OK, driver->disposeBuffers());
    ASSERT_EQ(ASE_OK, CreateBuffers());
    const Latencies atLevel9 = Current();
    EXPECT_EQ(ExpectedOutputLatency(48000, 9), atLevel9.output);
    EXPECT_NE(atLevel5.output, atLevel9.output);
    EXPECT_EQ(atLevel5.input, atLevel9.input);  // the input side does not depend on the level

    // And back to a small level: the driver follows again.
    ApplyLevelInDialog(1);
    ASSERT_EQ(ASE_OK, driver->disposeBuffers());
    ASSERT_EQ(ASE_OK, CreateBuffers());
    EXPECT_EQ(ExpectedOutputLatency(48000, 1), Current().output);
}

TEST_F(MeetingPoint, DialogShowsTheStreamingHostsBufferSizeAndFrequency)
{
    // The device cannot tell its own running frequency: only a host's ASIO status can
    // give the dialog one.
    ui_scenario::SimDevice device;
    device.sampleRate = 96000;
    device.fail = {IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE};
    ui.PlugDevice(1, device);
    ASSERT_TRUE(ui.StartProgram());
    ASSERT_EQ(ui_scenario::Dialog::Main, ui.CurrentDialog());
    EXPECT_EQ("--- samples (--- Hz)", ui.Text(IDC_STC_BUF_SIZE));

    CreateDriverObject();
    ASSERT_EQ(ASE_OK, CreateBuffers());
    ASSERT_EQ(ASE_OK, driver->start());
    EXPECT_TRUE(ui.WaitUntil([&] { return ui.Text(IDC_STC_BUF_SIZE) == "  512 samples ( 96000 Hz)"; }, 2000))
        << ui.Text(IDC_STC_BUF_SIZE);
    // The level moved in the dialog changes the size shown at once, for the host's frequency.
    ui.MoveSlider(IDC_SLD_LATENCY, 8);
    EXPECT_EQ(" 2048 samples ( 96000 Hz)", ui.Text(IDC_STC_BUF_SIZE));
    ui.PressEscape();

    // The host lets go of the driver: its status goes with its handles.
    EXPECT_EQ(ASE_OK, driver->stop());
    EXPECT_EQ(ASE_OK, driver->disposeBuffers());
    driver->Release();
    driver = nullptr;
    EXPECT_TRUE(ui.WaitUntil([&] { return ui.Text(IDC_STC_BUF_SIZE) == "--- samples (--- Hz)"; }, 2000))
        << ui.Text(IDC_STC_BUF_SIZE);
    ui.Click(IDC_BTN_CLOSE);
    EXPECT_TRUE(ui.WaitProgramEnd());
}

}  // namespace
