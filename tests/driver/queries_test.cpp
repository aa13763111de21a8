// The host's queries: channels, buffer sizes, latencies, sampling frequencies, clocks.
#include "driver_host.h"
#include "nxkd_sim.h"
#include "queries_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace queries_helpers;

namespace {

class DriverQueries : public ::testing::Test {
protected:
    // Resetting the simulator singleton before each test means a device added by an earlier test
    // is not there for this one.
    void SetUp() override { nxsim::Simulator::Instance().Reset(); }
    void TearDown() override
    {
        // Only tests that got as far as creating a driver hold a reference, and this drops it even
        // when an assertion ended the test early.
        if (driver != nullptr)
            driver->Release();
    }

    // Open adds device 1 with the given configuration before the driver is created, so
    // construction can find it. OpenWithoutDevice skips that step, so the driver is built with no
    // device present.
    IASIO* Open(const nxsim::DeviceConfig& config)
    {
        nxsim::Simulator::Instance().AddDevice(1, config);
        return OpenWithoutDevice();
    }
    IASIO* OpenWithoutDevice()
    {
        // The pointer is kept in the fixture rather than returned alone, which is what lets
        // TearDown release it.
        driver = library.CreateDriver();
        EXPECT_NE(driver, nullptr);
        // Clearing the log after construction leaves only the requests made by the test's own
        // calls. This is why checks such as Requests().empty() can expect nothing at all.
        nxsim::Simulator::Instance().ClearLog();
        return driver;
    }

    DriverLibrary library;
    IASIO* driver = nullptr;
};

// The sentinel is four 0x5A bytes, the same pattern the memset calls below fill structures with. A
// field still equal to it was never written by the driver.
constexpr LONG kSentinel = 0x5A5A5A5A;

// Without a device every query answers ASE_NotPresent and writes only what the gate allows.
TEST_F(DriverQueries, WithoutADeviceEveryQueryIsRefusedAndWritesOnlyZeros)
{
    // No device is added, so every query below meets the driver's no-device gate.
    ASSERT_NE(OpenWithoutDevice(), nullptr);

    // Both counts start as the sentinel and must come back as 0: the refusal still zeroes these
    // out-parameters.
    LONG in = kSentinel, out = kSentinel;
    EXPECT_EQ(driver->getChannels(&in, &out), ASE_NotPresent);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);

    ASIOChannelInfo info;
    // Filling every byte, the name included, lets the memcmp below catch a write to any field.
    std::memset(&info, 0x5A, sizeof(info));
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASIOChannelInfo before = info;
    // Unlike getChannels, getChannelInfo writes nothing at all when refused.
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_NotPresent);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0);

    LONG sizes[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_NotPresent);
    for (LONG size : sizes)
        EXPECT_EQ(size, 0);

    LONG latencies[2] = {kSentinel, kSentinel};
    EXPECT_EQ(driver->getLatencies(&latencies[0], &latencies[1]), ASE_NotPresent);
    EXPECT_EQ(latencies[0], 0);
    EXPECT_EQ(latencies[1], 0);

    EXPECT_EQ(driver->canSampleRate(48000.0), ASE_NotPresent);

    // The rate keeps its old value after a refusal; it is not zeroed the way the counts are.
    ASIOSampleRate rate = 12345.0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_NotPresent);
    EXPECT_EQ(rate, 12345.0);

    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_NotPresent);

    ASIOClockSource clocks[2];
    std::memset(clocks, 0x5A, sizeof(clocks));
    LONG count = 2;
    // Both the count and the array stay untouched: count is still 2 and the first entry still
    // holds the sentinel.
    EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_NotPresent);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(clocks[0].index, kSentinel);

    EXPECT_EQ(driver->setClockSource(0), ASE_NotPresent);

    // Null out-pointers are harmless behind the gate too.
    EXPECT_EQ(driver->getChannels(nullptr, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->getBufferSize(nullptr, nullptr, nullptr, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->getLatencies(nullptr, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_NotPresent);

    // None of the refused calls above sent a request to the device.
    EXPECT_TRUE(Requests().empty());
}

TEST_F(DriverQueries, NullOutPointersFromTheHostAreRefused)
{
    // With a device present, each call that gets a null out-pointer answers ASE_InvalidParameter.
    // The final check shows the non-null pointer of every such call was left unwritten.
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    LONG value = kSentinel;
    EXPECT_EQ(driver->getChannels(&value, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getChannels(nullptr, &value), ASE_InvalidParameter);
    EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getBufferSize(&value, &value, &value, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getBufferSize(nullptr, &value, &value, &value), ASE_InvalidParameter);
    EXPECT_EQ(driver->getLatencies(&value, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->getLatencies(nullptr, &value), ASE_InvalidParameter);
    EXPECT_EQ(driver->getSampleRate(nullptr), ASE_InvalidParameter);
    ASIOClockSource clock;
    EXPECT_EQ(driver->getClockSources(nullptr, &value), ASE_InvalidParameter);
    EXPECT_EQ(driver->getClockSources(&clock, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(value, kSentinel);
}

// perDirection is the number of inputs and outputs the device is configured with; reported is the
// count getChannels must return for each direction.
struct ChannelCase {
    int perDirection;
    LONG reported;
};

class DriverChannelNames : public DriverQueries, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(DriverChannelNames, CountsAndNamesInBothDirections)
{
    nxsim::DeviceConfig config;
    config.inputs = GetParam().perDirection;
    config.outputs = GetParam().perDirection;
    ASSERT_NE(Open(config), nullptr);

    LONG in = -1, out = -1;
    EXPECT_EQ(driver->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, GetParam().reported);
    EXPECT_EQ(out, GetParam().reported);

    // Names are indexed by channel number, so a channel's name is names[channel] for inputs and
    // outputs alike.
    const char* const names[] = {"PRIMARY", "PRIMARY(R)", "SECONDARY", "SECONDARY(R)"};
    for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
        for (LONG channel = 0; channel < GetParam().reported; ++channel) {
            ASIOChannelInfo info = {};
            info.channel = channel;
            info.isInput = isInput;
            ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
            EXPECT_STREQ(info.name, names[channel]) << "channel " << channel << " input " << isInput;
            EXPECT_EQ(info.channelGroup, 0);
            EXPECT_EQ(info.isActive, ASIOFalse);
        }
        // Index 4 and above have no name: what the host passed stays.
        ASIOChannelInfo info = {};
        // Channel 4 is inside the accepted index range, so the call succeeds, but the driver has
        // no name for it and the host's buffer keeps its text.
        info.channel = 4;
        info.isInput = isInput;
        std::strcpy(info.name, "host's text");
        EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
        EXPECT_STREQ(info.name, "host's text");
    }
}

// Two and four channels per direction are each reported unchanged.
INSTANTIATE_TEST_SUITE_P(PerDirection, DriverChannelNames,
                         ::testing::Values(ChannelCase{2, 2}, ChannelCase{4, 4}));

TEST_F(DriverQueries, ChannelIndexesOutsideTheFlagTablesAreRefused)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    struct Case {
        LONG channel;
        ASIOError result;
    };
    // Indexes 0 to 511 are accepted and 512 is refused, so the flag tables have 512 entries per
    // direction. Negative indexes and the LONG extremes are refused as well.
    for (const Case& c : {Case{-1, ASE_InvalidParameter}, Case{std::numeric_limits<LONG>::min(), ASE_InvalidParameter},
                          Case{511, ASE_OK}, Case{512, ASE_InvalidParameter},
                          Case{std::numeric_limits<LONG>::max(), ASE_InvalidParameter}}) {
        for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
            ASIOChannelInfo info;
            std::memset(&info, 0x5A, sizeof(info));
            info.channel = c.channel;
            info.isInput = isInput;
            EXPECT_EQ(driver->getChannelInfo(&info), c.result) << "channel " << c.channel;
            // Index 511 lies beyond the device's channels but gets a full answer: an inactive
            // channel of type Int32LSB.
            if (c.result == ASE_OK) {
                // Beyond the device's channels but inside the tables: an inactive channel.
                EXPECT_EQ(info.isActive, ASIOFalse);
                EXPECT_EQ(info.type, ASIOSTInt32LSB);
            } else {
                // A refused index writes nothing, so isActive still holds the memset pattern.
                EXPECT_EQ(info.isActive, kSentinel);
            }
        }
    }
}

// bytesPerSample is the width the device reports. widthRequestFails makes the simulator fail
// IOCTL_NXKD_GET_SAMPLE_SIZE, so the driver never learns the width.
struct SampleTypeCase {
    LONG bytesPerSample;
    bool widthRequestFails;
    ASIOSampleType type;
};

class DriverSampleTypes : public DriverQueries, public ::testing::WithParamInterface<SampleTypeCase> {};

TEST_P(DriverSampleTypes, TypeMatchesTheBytesEachSampleTakes)
{
    nxsim::DeviceConfig config;
    config.bytesPerSample = GetParam().bytesPerSample;
    if (GetParam().widthRequestFails)
        config.fail.push_back(IOCTL_NXKD_GET_SAMPLE_SIZE);
    ASSERT_NE(Open(config), nullptr);
    for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
        ASIOChannelInfo info = {};
        info.channel = 1;
        info.isInput = isInput;
        ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.type, GetParam().type);
    }
}

// Widths 2, 3 and 4 map to Int16, Int24 and Int32. A failed width request is treated as 2 bytes,
// and the unsupported width 8 also ends up as Int16LSB.
INSTANTIATE_TEST_SUITE_P(Widths, DriverSampleTypes,
                         ::testing::Values(SampleTypeCase{2, false, ASIOSTInt16LSB},
                                           SampleTypeCase{3, false, ASIOSTInt24LSB},
                                           SampleTypeCase{4, false, ASIOSTInt32LSB},
                                           SampleTypeCase{4, true, ASIOSTInt16LSB},   // 2 assumed
                                           SampleTypeCase{8, false, ASIOSTInt16LSB}));

TEST_F(DriverQueries, ChannelsAreActiveExactlyWhileTheyHaveBuffers)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    TestHost host;
    auto activeFlags = [this]() {
        std::string flags;
        for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
            for (LONG channel = 0; channel < 2; ++channel) {
                ASIOChannelInfo info = {};
                info.channel = channel;
                info.isInput = isInput;
                EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
                // Flags are built in the order in0 in1 out0 out1, one character per channel.
                flags += info.isActive == ASIOTrue ? '1' : '0';
            }
        }
        return flags;  // in0 in1 out0 out1
    };
    EXPECT_EQ(activeFlags(), "0000");
    // Buffers on input 1 and output 0 should give "0110". Disposing them should return every flag
    // to inactive.
    ASIOBufferInfo infos[2] = {{ASIOTrue, 1, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    ASSERT_EQ(driver->createBuffers(infos, 2, 256, host.Callbacks()), ASE_OK);
    EXPECT_EQ(activeFlags(), "0110");
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(activeFlags(), "0000");
}

TEST_F(DriverQueries, BufferSizeRulesComeFromTheDeviceUnchanged)
{
    nxsim::DeviceConfig config;
    // A granularity of 0 is passed through as 0, just like the other three values.
    config.bufferSize = {64, 4096, 512, 0};
    ASSERT_NE(Open(config), nullptr);
    LONG min = -1, max = -1, preferred = -1, granularity = -1;
    EXPECT_EQ(driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(min, 64);
    EXPECT_EQ(max, 4096);
    EXPECT_EQ(preferred, 512);
    EXPECT_EQ(granularity, 0);
    const auto requests = Requests();
    // One request with a 16-byte input, that is four 4-byte values, answers the whole query.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, IOCTL_NXKD_GET_BUFFER_SIZE_INFO);
    EXPECT_EQ(requests[0].in.size(), 16u);

    // When the device refuses, the answer is ASE_NotPresent and all four values are zeroed,
    // overwriting the earlier 64, 4096 and 512.
    nxsim::Simulator::Instance().FailRequest(IOCTL_NXKD_GET_BUFFER_SIZE_INFO);
    EXPECT_EQ(driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_NotPresent);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(preferred, 0);
    EXPECT_EQ(granularity, 0);
}

// level and rate select the driver's latency tables. offsets is the extra output latency those
// tables give, written as the sum of its two parts.
struct LatencyCase {
    LONG level;
    DWORD rate;
    LONG frames;      // the device's preferred size; no buffers exist
    LONG offsets;     // latencyPart + outputLead
};

class DriverLatencies : public DriverQueries, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(DriverLatencies, BeforeBuffersThePreferredSizeIsUsed)
{
    nxsim::DeviceConfig config;
    config.latencyLevel = GetParam().level;
    config.sampleRate = GetParam().rate;
    config.bufferSize = {16, 8192, GetParam().frames, 16};
    config.inputLatency = 7;
    config.outputLatency = 11;
    ASSERT_NE(Open(config), nullptr);
    LONG in = -1, out = -1;
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    // Input latency is the preferred size plus the device's input latency. For example, 256 frames
    // at level 5 gives 256 + 7 = 263.
    EXPECT_EQ(in, GetParam().frames + 7);
    // Output latency is the device's figure plus the table offsets. For level 5 at 48000 Hz this
    // is 11 + 228 + 179 = 418.
    EXPECT_EQ(out, 11 + GetParam().offsets);
    // Exactly two requests are sent, latency info first and buffer-size info second.
    const std::vector<DWORD> expected = {IOCTL_NXKD_GET_LATENCY_INFO, IOCTL_NXKD_GET_BUFFER_SIZE_INFO};
    EXPECT_EQ(RequestCodes(), expected);
}

// Levels 42 and -3 are outside the tables and expect level 5's offsets at 48000 Hz, 228 + 179.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, DriverLatencies,
    ::testing::Values(LatencyCase{5, 48000, 256, 228 + 179}, LatencyCase{0, 48000, 48, 46 + 101},
                      LatencyCase{1, 48000, 64, 35 + 94}, LatencyCase{3, 44100, 128, 126 + 65},
                      LatencyCase{4, 96000, 32, 33 + 217}, LatencyCase{9, 48000, 2048, 1702 + 838},
                      // A level the tables do not have counts as the default level 5.
                      LatencyCase{42, 48000, 256, 228 + 179}, LatencyCase{-3, 48000, 256, 228 + 179}));

TEST_F(DriverQueries, LatenciesFollowTheBuffersWhileTheyExist)
{
    nxsim::DeviceConfig config;  // level 5, 48000 Hz
    config.bufferSize = {32, 2048, 128, 32};
    config.inputLatency = 3;
    config.outputLatency = 5;
    ASSERT_NE(Open(config), nullptr);
    TestHost host;
    TwoBuffers buffers;
    LONG in = -1, out = -1;

    // With 256-frame buffers in place, input latency uses 256 rather than the preferred 128: 256 +
    // 3 = 259. Output is 5 + 407, where 407 is level 5's 228 + 179 at 48000 Hz.
    ASSERT_EQ(CreateTwoBuffers(driver, host, 256, &buffers), ASE_OK);
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 256 + 3);
    EXPECT_EQ(out, 5 + 407);

    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    // Once the buffers are gone, the preferred size is used again: 128 + 3 = 131.
    EXPECT_EQ(in, 128 + 3);
}

TEST_F(DriverQueries, LatenciesWithRefusedDeviceFiguresCountThemAsZero)
{
    nxsim::DeviceConfig config;
    config.inputLatency = 3;
    config.outputLatency = 5;
    config.fail = {IOCTL_NXKD_GET_LATENCY_INFO, IOCTL_NXKD_GET_BUFFER_SIZE_INFO};
    ASSERT_NE(Open(config), nullptr);
    LONG in = -1, out = -1;
    // Both refusals still give ASE_OK with 0 and 0. The configured device latencies of 3 and 5 are
    // not added either.
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 0);   // no buffers and no preferred size: nothing to add
    EXPECT_EQ(out, 0);
}

TEST_F(DriverQueries, CanSampleRateAcceptsOnlyFrequenciesCloseToAWholeAcceptedNumber)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    struct Case {
        double rate;
        ASIOError result;
        LONG asked;  // the frequency sent to the device; 0 when nothing is sent
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Rates within 0.05 of a whole number are accepted; 48000.05 and 47999.95 both send 48000. At
    // 48000.2 and 48000.3 the rounded 48000 is still sent, yet the answer is ASE_NoClock. NaN,
    // infinity, negative and huge rates are refused before any request.
    const Case cases[] = {
        {48000.0, ASE_OK, 48000},       {48000.05, ASE_OK, 48000},      {48000.2, ASE_NoClock, 48000},
        {48000.3, ASE_NoClock, 48000},  {47999.95, ASE_OK, 48000},      {44100.0, ASE_OK, 44100},
        {32000.0, ASE_NoClock, 32000},  // not offered by this device
        {nan, ASE_NoClock, 0},          {inf, ASE_NoClock, 0},          {-48000.0, ASE_NoClock, 0},
        {1e12, ASE_NoClock, 0},
    };
    for (const Case& c : cases) {
        nxsim::Simulator::Instance().ClearLog();
        EXPECT_EQ(driver->canSampleRate(c.rate), c.result) << c.rate;
        const auto asked = Requests(IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE);
        if (c.asked == 0) {
            EXPECT_TRUE(Requests().empty()) << c.rate;
        } else {
            ASSERT_EQ(asked.size(), 1u) << c.rate;
            // The device receives three words: 0, the rounded frequency, then 0.
            EXPECT_EQ(asked[0].in, Words({0, c.asked, 0})) << c.rate;
        }
    }
}

TEST_F(DriverQueries, ClockSourcesAreTheOneDeviceClock)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    ASIOClockSource clocks[2];
    std::memset(clocks, 0x5A, sizeof(clocks));
    // No room (a count of 0 or below): the host learns that there is one source, and
    // nothing is written into its array.
    for (LONG offered : {0, -1}) {
        LONG count = offered;
        ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(clocks[0].index, kSentinel) << "room for " << offered;
    }
    // With room for one or two entries, exactly one entry is written, so clocks[1] keeps the
    // sentinel.
    for (LONG offered : {2, 1}) {
        LONG count = offered;
        ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(clocks[0].index, 0);
        EXPECT_EQ(clocks[0].associatedChannel, 0);
        EXPECT_EQ(clocks[0].associatedGroup, 0);
        EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
        EXPECT_STREQ(clocks[0].name, "Device");
        EXPECT_EQ(clocks[1].index, kSentinel);  // exactly one source written
    }
    // Only index 0 is accepted. Neither the clock query nor setting the source sends a device
    // request.
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->setClockSource(1), ASE_InvalidParameter);
    EXPECT_EQ(driver->setClockSource(-1), ASE_InvalidParameter);
    EXPECT_TRUE(Requests().empty());
}

// setSampleRate against the request log.

TEST_F(DriverQueries, SetSampleRateChangesTheFrequencyInTheDocumentedOrder)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);  // runs at 48000
    EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);

    // The number of current-rate polls depends on how quickly the device follows the change.
    // Collapsing consecutive polls into one entry keeps the expected order fixed.
    std::vector<nxsim::LogEntry> requests = Requests();
    // Collapse the polling of the running frequency into one entry for the order check.
    std::vector<DWORD> codes;
    for (const auto& entry : requests) {
        if (codes.empty() || !(entry.code == IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE && codes.back() == entry.code))
            codes.push_back(entry.code);
    }
    // The expected order is two CAN checks, the Kx check, a set on every open device then on the
    // main device, the polling, a read-back and finally the status request.
    const std::vector<DWORD> expected = {
        IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE,    IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE, IOCTL_NXKD_GET_KX_RUNNING,
        IOCTL_NXKD_ASIO_SET_SAMPLE_RATE,    IOCTL_NXKD_ASIO_SET_SAMPLE_RATE, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE,
        IOCTL_NXKD_ASIO_GET_SAMPLE_RATE,    IOCTL_NXKD_SET_ASIO_STATUS};
    ASSERT_EQ(codes, expected);

    // Indexes 0 to 5 are the same in requests and codes, because only the entries after index 5
    // were collapsed.
    EXPECT_EQ(requests[0].in, Words({0, 44100, 0}));
    EXPECT_EQ(requests[1].in, Words({0, 44100, 0}));
    EXPECT_EQ(requests[2].in, Words({0}));
    // The last word tells the two set requests apart: 0 for each open device, then 1 for the main
    // device.
    EXPECT_EQ(requests[3].in, Words({0, 44100, 0}));  // every open device
    EXPECT_EQ(requests[4].in, Words({0, 44100, 1}));  // then the main device
    EXPECT_EQ(requests[5].in, Words({0, 44100}));
    const auto readBack = Requests(IOCTL_NXKD_ASIO_GET_SAMPLE_RATE);
    ASSERT_EQ(readBack.size(), 1u);
    EXPECT_EQ(readBack[0].in, Words({0, 44100}));
    const auto status = Requests(IOCTL_NXKD_SET_ASIO_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].in, Words({0, 1, 44100, 0, 0, 0, 0, 0}));

    // The Kx query goes over a temporary second handle.
    const auto log = nxsim::Simulator::Instance().Log();
    size_t kx = 0;
    // The Kx request is found in the full log, which also records opens and closes.
    while (kx < log.size() && !(log[kx].kind == nxsim::LogEntry::Request && log[kx].code == IOCTL_NXKD_GET_KX_RUNNING))
        ++kx;
    // The Kx request must have an Open entry right before it and a Close entry right after, so it
    // travels over its own short-lived handle.
    ASSERT_TRUE(kx > 0 && kx + 1 < log.size());
    EXPECT_EQ(log[kx - 1].kind, nxsim::LogEntry::Open);
    EXPECT_EQ(log[kx + 1].kind, nxsim::LogEntry::Close);

    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    // Afterwards only one handle to device 1 remains open.
    EXPECT_EQ(nxsim::Simulator::Instance().OpenHandles(1), 1);
}

TEST_F(DriverQueries, SetSampleRateToTheConfirmedFrequencyChangesNothing)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    // Asking for 48000, the frequency already confirmed, sends just one CAN check and one
    // current-rate read. No set request follows.
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE);
    EXPECT_EQ(requests[0].in, Words({0, 48000, 0}));
    EXPECT_EQ(requests[1].code, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE);
    EXPECT_EQ(requests[1].in, Words({0, 44100}));
}

TEST_F(DriverQueries, SetSampleRateToTheCurrentNumberStillChangesADeviceRunningElsewhere)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    // The device runs at 44100 while the driver's confirmed rate is 48000. Asking for 48000
    // therefore still sends both set requests.
    nxsim::Simulator::Instance().SetRunningRate(1, 44100);
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    const auto set = Requests(IOCTL_NXKD_ASIO_SET_SAMPLE_RATE);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].in, Words({0, 48000, 0}));
    EXPECT_EQ(set[1].in, Words({0, 48000, 1}));
}

TEST_F(DriverQueries, SetSampleRateRefusals)
{
    ASSERT_NE(Open(nxsim::DeviceConfig{}), nullptr);
    struct Case {
        double rate;
        bool kxRunning;
    };
    // 32000 is not offered, 44100.3 is too far from a whole number, and NaN is never accepted. In
    // the last case the Kx check finds Kx running.
    for (const Case& c : {Case{32000.0, false}, Case{44100.3, false}, Case{std::nan(""), false},
                          Case{44100.0, true}}) {
        nxsim::Simulator::Instance().SetKxRunning(1, c.kxRunning ? 1 : 0);
        nxsim::Simulator::Instance().ClearLog();
        EXPECT_EQ(driver->setSampleRate(c.rate), ASE_NoClock) << c.rate;
        EXPECT_TRUE(Requests(IOCTL_NXKD_ASIO_SET_SAMPLE_RATE).empty()) << c.rate;
        // The Kx query appears only in the Kx case, so the other three are refused before the Kx
        // check is reached.
        EXPECT_EQ(Requests(IOCTL_NXKD_GET_KX_RUNNING).size(), c.kxRunning ? 1u : 0u) << c.rate;
        ASIOSampleRate rate = 0;
        EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
        // After each refusal the rate still reads 48000.
        EXPECT_EQ(rate, 48000.0);
    }
}

// Takes about three seconds: the device is polled 30 times, 100 ms apart.
TEST_F(DriverQueries, SetSampleRateGivesUpWaitingForADeviceThatNeverFollows)
{
    nxsim::DeviceConfig config;
    config.followsRateChange = false;
    ASSERT_NE(Open(config), nullptr);
    EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
    // After the 30th poll without the device following, the driver stops waiting. It still reads
    // the rate back once and returns ASE_OK.
    EXPECT_EQ(Requests(IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE).size(), 30u);
    EXPECT_EQ(Requests(IOCTL_NXKD_ASIO_GET_SAMPLE_RATE).size(), 1u);
}

}  // namespace
