// The simulated kernel driver: configuration, handles, the pending mapping, the period
// clock with its rings, halt, removal, fault injection and the request log.
#include "nxkd_requests.h"
#include "nxkd_sim.h"
#include "test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nxsim::Clock;
using nxsim::DeviceConfig;
using nxsim::LogEntry;
using nxsim::Simulator;

// Every test uses the one process-wide simulator, so each must leave it reset.
Simulator& Sim() { return Simulator::Instance(); }

// A refused open returns INVALID_HANDLE_VALUE, with the reason in GetLastError.
HANDLE OpenNumber(int number)
{
    char path[kDevicePathChars];
    FormatDevicePathA(path, number);
    return OpenDeviceA(path);
}

// A manual clock moves periods only when a test calls Advance, so period counts are exact; every
// other field keeps DeviceConfig's defaults.
DeviceConfig ManualDevice()
{
    DeviceConfig config;
    config.clock = Clock::Manual;
    return config;
}

// The record type fixes the length, so the simulator's length check sees exactly that record.
template <typename T>
bool Send(HANDLE handle, DWORD code, T* record)
{
    return SendRequest(handle, code, record, sizeof(T));
}

// The record is sent preset to 44100; the return is what the reply wrote, and a refused request is
// recorded as a failure.
LONG SampleRate(HANDLE handle, DWORD code)
{
    NxValueRecord record = {0, 44100};
    EXPECT_TRUE(Send(handle, code, &record));
    return record.value;
}

// Truncated first, so an earlier case's text never trails a shorter new one.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// Builds lists longer than the shared device state holds, such as 33 copies of " 48000" against
// its 32.
std::string Repeated(const std::string& word, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += word;
    return text;
}

// SetUp gives every test a fresh simulator with only device 1 on the manual clock; TearDown resets
// again so no device, handle or clock thread outlives the test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sim().Reset();
        Sim().AddDevice(1, ManualDevice());
    }
    void TearDown() override { Sim().Reset(); }
};

// ---------------------------------------------------------------------------
// Configuration file

struct ConfigCase {
    std::string text;
    bool ok;
    std::vector<int> present;   // device numbers that open
    const char* errorPart;      // part of the message for a bad file
};

TEST(SimConfigTest, ParsesGoodFilesAndRejectsBadOnes)
{
    // Good files come first, then bad ones, each bad one with a word its error message must
    // contain.
    const ConfigCase cases[] = {
        {"", true, {}, ""},
        {"# nothing\n\n", true, {}, ""},
        {"[device 1]\n", true, {1}, ""},
        {"[device 2]\n[ device 4 ]\n", true, {2, 4}, ""},
        {"[device 1]\nready = 0  # comment\nsample_rate = 96000\nrates = 44100 96000\n"
         "bytes_per_sample = 3\ninputs = 8\noutputs = 6\nbuffer_size = 64 4096 512 64\n"
         "latency = 10 20\nlatency_level = 12\nverdict = 2\nclient_active = 1\nkx_running = 1\n"
         "loopback = 0\nclock = manual\nfail = 0x222040 2221E8\n",
         true, {1}, ""},
        {"[device 1]\nfail = none\nclock = realtime\n", true, {1}, ""},
        {"ready = 1\n", false, {}, "line 1"},
        {"[device 9]\n", false, {}, "line 1"},
        {"[device 0]\n", false, {}, "line 1"},
        {"[device x]\n", false, {}, "line 1"},
        {"[device 1]\n[device 1]\n", false, {}, "line 2"},
        {"[device 1]\ncolour = red\n", false, {}, "colour"},
        {"[device 1]\nsample_rate = fast\n", false, {}, "sample_rate"},
        {"[device 1]\nsample_rate = 0\n", false, {}, "sample_rate"},
        {"[device 1]\nrates =\n", false, {}, "rates"},
        {"[device 1]\nbuffer_size = 32 2048 256\n", false, {}, "buffer_size"},
        {"[device 1]\nlatency = 1\n", false, {}, "latency"},
        {"[device 1]\ninputs = 256\n", false, {}, "inputs"},
        {"[device 1]\nbytes_per_sample = 0\n", false, {}, "bytes_per_sample"},
        {"[device 1]\nloopback = 2\n", false, {}, "loopback"},
        {"[device 1]\nclock = sometimes\n", false, {}, "clock"},
        {"[device 1]\nfail = 0x22204G\n", false, {}, "fail"},
        {"[device 1]\njust words\n", false, {}, "line 2"},
        // Every process shares the device state, which holds 32 of each list.
        {"[device 1]\nrates =" + Repeated(" 48000", 33) + "\n", false, {}, "rates"},
        {"[device 1]\nfail =" + Repeated(" 0x222044", 33) + "\n", false, {}, "fail"},
    };
    const std::string path = ::testing::TempDir() + "nxkd_sim_config_test.ini";
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.text);
        Sim().Reset();
        // Device 3 is in none of the good files, so if it opened afterwards a good file would have
        // been merged into the old devices instead of replacing them.
        Sim().AddDevice(3, DeviceConfig());  // replaced by a good file, kept by a bad one
        WriteFile(path, c.text);
        std::string error;
        // A good file returns true; a bad one returns false and fills the error, which is printed
        // on a mismatch.
        ASSERT_EQ(c.ok, Sim().LoadConfigFile(path, &error)) << error;
        if (!c.ok) {
            EXPECT_NE(std::string::npos, error.find(c.errorPart)) << error;
            continue;
        }
        // Every number from 1 to 8 is tried, so a good file must open exactly its listed devices
        // and none other.
        for (int n = 1; n <= 8; ++n) {
            bool expected = std::find(c.present.begin(), c.present.end(), n) != c.present.end();
            HANDLE h = OpenNumber(n);
            EXPECT_EQ(expected, h != INVALID_HANDLE_VALUE) << "device " << n;
            if (h != INVALID_HANDLE_VALUE)
                CloseDevice(h);
        }
    }
    // With the file gone, loading must fail and give a reason.
    std::remove(path.c_str());
    std::string error;
    EXPECT_FALSE(Sim().LoadConfigFile(path, &error));
    EXPECT_FALSE(error.empty());
}

TEST(SimConfigTest, KeysReachTheReplies)
{
    // Every key differs from its default, so each reply below shows that its own key was applied.
    const std::string path = ::testing::TempDir() + "nxkd_sim_keys_test.ini";
    WriteFile(path,
              "[device 2]\nready = 0\nsample_rate = 96000\nrates = 44100 96000\nbytes_per_sample = 3\n"
              "inputs = 8\noutputs = 6\nbuffer_size = 64 4096 512 64\nlatency = 10 20\n"
              "latency_level = 7\nverdict = 2\nclient_active = 1\nkx_running = 1\nfail = 0x222040\n");
    Sim().Reset();
    std::string error;
    ASSERT_TRUE(Sim().LoadConfigFile(path, &error)) << error;
    // Removed at once: the replies below come from what was loaded, not from reading the file
    // again.
    std::remove(path.c_str());
    HANDLE h = OpenNumber(2);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    NxFlagRecord flag = {};
    // ready = 0 is reported as 0 even though the device opens.
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_DEVICE_READY, &flag));
    EXPECT_EQ(0, flag.value);
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_CLIENT_ACTIVE, &flag));
    EXPECT_EQ(1, flag.value);
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_KX_RUNNING, &flag));
    EXPECT_EQ(1, flag.value);
    EXPECT_EQ(96000, SampleRate(h, IOCTL_NXKD_GET_SAMPLE_RATE));
    // Sent as 2, so the 3 read back comes from the reply.
    NxValueRecord size = {0, 2};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_SAMPLE_SIZE, &size));
    EXPECT_EQ(3, size.value);
    NxBufferSizeRecord sizes = {};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_BUFFER_SIZE_INFO, &sizes));
    EXPECT_EQ(64, sizes.minimum);
    EXPECT_EQ(4096, sizes.maximum);
    EXPECT_EQ(512, sizes.preferred);
    EXPECT_EQ(64, sizes.granularity);
    NxLatencyRecord latency = {};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_LATENCY_INFO, &latency));
    EXPECT_EQ(10, latency.inputLatency);
    EXPECT_EQ(20, latency.outputLatency);
    NxSettingsRecord settings = {};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_SETTINGS, &settings));
    EXPECT_EQ(7, settings.latencyLevel);
    // SET_SETTINGS answers with the configured verdict 2 in status.
    ASSERT_TRUE(Send(h, IOCTL_NXKD_SET_SETTINGS, &settings));
    EXPECT_EQ(2, settings.status);
    // 48000 is not in "rates = 44100 96000", so the query's flag comes back 0.
    NxRateRecord rate = {0, 48000, 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_QUERY_SAMPLE_RATE, &rate));
    EXPECT_EQ(0, rate.flag);
    NxStreamLayoutRecord layout = {};
    // Refused with ERROR_GEN_FAILURE, the error injected faults give, through the file's fail key;
    // a device without one answers this request.
    EXPECT_FALSE(Send(h, IOCTL_NXKD_GET_STREAM_LAYOUT, &layout));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    CloseDevice(h);
}

// ---------------------------------------------------------------------------
// Opening and handles

TEST_F(SimTest, OpensBothPathFormatsAndSeveralHandlesPerDevice)
{
    // The wide path names the same device as OpenNumber, so three handles of device 1 are open at
    // once.
    WCHAR wide[kDevicePathChars];
    FormatDevicePathW(wide, 1);
    HANDLE a = OpenNumber(1);
    HANDLE b = OpenDeviceW(wide);
    HANDLE c = OpenNumber(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, a);
    ASSERT_NE(INVALID_HANDLE_VALUE, b);
    ASSERT_NE(INVALID_HANDLE_VALUE, c);
    EXPECT_NE(nullptr, a);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // OpenHandles counts the device's open handles; each close lowers it by one.
    EXPECT_EQ(3, Sim().OpenHandles(1));
    CloseDevice(b);
    EXPECT_EQ(2, Sim().OpenHandles(1));
    CloseDevice(a);
    CloseDevice(c);
    EXPECT_EQ(0, Sim().OpenHandles(1));
}

// Every refused open still logs one failed Open entry; the logged device is the number of a
// well-formed path, or 0 when the path is malformed or its number is outside 1 to 8.
TEST_F(SimTest, RefusesWrongPathsAndOpenParameters)
{
    struct OpenCase {
        const char* path;
        DWORD access, share, disposition, flags;
        DWORD error;
        int loggedDevice;
    };
    // Read and write access, no sharing, OPEN_EXISTING and FILE_FLAG_OVERLAPPED are the accepted
    // parameters; each case below changes one of them or the path.
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    // Device 2 has a well-formed path but is not configured, so it is logged under 2 yet not
    // found; 9 is outside 1 to 8, and the short, long and prefixless paths are no device paths.
    const OpenCase cases[] = {
        {"\\\\.\\Nxkd2650002", rw, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_FILE_NOT_FOUND, 2},
        {"\\\\.\\Nxkd2650009", rw, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_FILE_NOT_FOUND, 0},
        {"\\\\.\\Nxkd265001", rw, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_FILE_NOT_FOUND, 0},
        {"\\\\.\\Nxkd2650001x", rw, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_FILE_NOT_FOUND, 0},
        {"Nxkd2650001", rw, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_FILE_NOT_FOUND, 0},
        {"\\\\.\\Nxkd2650001", GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_INVALID_PARAMETER, 1},
        {"\\\\.\\Nxkd2650001", rw, 1, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_INVALID_PARAMETER, 1},
        {"\\\\.\\Nxkd2650001", rw, 0, 2, FILE_FLAG_OVERLAPPED, ERROR_INVALID_PARAMETER, 1},
        {"\\\\.\\Nxkd2650001", rw, 0, OPEN_EXISTING, 0, ERROR_INVALID_PARAMETER, 1},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.path);
        Sim().ClearLog();
        // Sim().Open is called directly so access, share, disposition and flags can be varied.
        EXPECT_EQ(INVALID_HANDLE_VALUE, Sim().Open(c.path, c.access, c.share, c.disposition, c.flags));
        EXPECT_EQ(c.error, GetLastError());
        std::vector<LogEntry> log = Sim().Log();
        // ClearLog before each case leaves exactly this open's entry.
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(LogEntry::Open, log[0].kind);
        EXPECT_EQ(c.loggedDevice, log[0].device);
        EXPECT_FALSE(log[0].ok);
    }
    // A null path is refused and adds no handle.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Sim().Open(nullptr, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                               FILE_FLAG_OVERLAPPED));
    EXPECT_EQ(0, Sim().OpenHandles(1));
}

TEST_F(SimTest, RefusesUnknownHandlesCodesAndWrongLengths)
{
    HANDLE h = OpenNumber(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    Sim().ClearLog();
    NxValueRecord value = {0, 44100};
    BYTE big[12] = {};
    // Starts at 99 so the zero below shows that a refused request writes 0 into the returned
    // count.
    DWORD returned = 99;

    // INVALID_HANDLE_VALUE and an address that is no handle, the record's own, are both refused as
    // invalid handles.
    EXPECT_FALSE(Sim().Control(INVALID_HANDLE_VALUE, IOCTL_NXKD_GET_SAMPLE_RATE, &value, 8, &value, 8,
                               &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(0u, returned);
    EXPECT_FALSE(Sim().Control(&value, IOCTL_NXKD_GET_SAMPLE_RATE, &value, 8, &value, 8, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    // A code the simulator does not know is refused as a bad parameter.
    EXPECT_FALSE(Sim().Control(h, 0x222000, &value, 8, &value, 8, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // 12-byte buffers where the request takes 8.
    EXPECT_FALSE(Sim().Control(h, IOCTL_NXKD_GET_SAMPLE_RATE, big, 12, big, 12, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Then an output length of 4 against the 8-byte input, null buffers with a non-zero length,
    // and a release with no mapping pending.
    EXPECT_FALSE(Sim().Control(h, IOCTL_NXKD_GET_SAMPLE_RATE, &value, 8, &value, 4, &returned, nullptr));
    EXPECT_FALSE(Sim().Control(h, IOCTL_NXKD_GET_SAMPLE_RATE, nullptr, 8, nullptr, 8, &returned, nullptr));
    EXPECT_FALSE(Sim().Control(h, IOCTL_NXKD_RELEASE_BUFFER, &value, 8, &value, 8, &returned, nullptr));
    EXPECT_EQ(44100, value.value);  // nothing answered into a refused record

    // All seven refused calls are logged; the bad-handle ones carry device 0, and the unknown code
    // still carries device 1 and the code itself.
    std::vector<LogEntry> log = Sim().Log();
    ASSERT_EQ(7u, log.size());
    EXPECT_EQ(0, log[0].device);
    EXPECT_EQ(1, log[2].device);
    EXPECT_EQ(0x222000u, log[2].code);
    for (const LogEntry& entry : log) {
        EXPECT_FALSE(entry.ok);
        EXPECT_TRUE(entry.out.empty());
    }
    // Closing what is no handle fails, and closing a handle a second time fails too.
    EXPECT_FALSE(Sim().Close(&value));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    CloseDevice(h);
    EXPECT_FALSE(Sim().Close(h));  // closed twice
}

// ---------------------------------------------------------------------------
// Per-device state

TEST_F(SimTest, AsioStatusIsDroppedWhenItsHandleCloses)
{
    // Two writers and a reader on one device: each stored status belongs to the handle that set
    // it.
    HANDLE first = OpenNumber(1);
    HANDLE second = OpenNumber(1);
    HANDLE reader = OpenNumber(1);
    NxAsioStatusRecord status = {};
    ASSERT_TRUE(Send(reader, IOCTL_NXKD_GET_ASIO_STATUS, &status));
    EXPECT_EQ(0, status.deviceCount);
    // Sim().AsioStatus returns false while no open handle holds a status.
    EXPECT_FALSE(Sim().AsioStatus(1, &status));

    NxAsioStatusRecord stored = {0, 1, 48000, {}};
    ASSERT_TRUE(Send(first, IOCTL_NXKD_SET_ASIO_STATUS, &stored));
    // Stored over the second handle after the first, so it is the newer one.
    stored = {0, 2, 96000, {}};
    ASSERT_TRUE(Send(second, IOCTL_NXKD_SET_ASIO_STATUS, &stored));

    status = {};
    ASSERT_TRUE(Send(reader, IOCTL_NXKD_GET_ASIO_STATUS, &status));
    EXPECT_EQ(2, status.deviceCount);  // the newest among open handles
    EXPECT_EQ(96000, status.sampleRate);

    // Closing the newer handle drops its status, and the first handle's is answered again.
    CloseDevice(second);
    status = {};
    ASSERT_TRUE(Send(reader, IOCTL_NXKD_GET_ASIO_STATUS, &status));
    EXPECT_EQ(1, status.deviceCount);
    EXPECT_EQ(48000, status.sampleRate);

    CloseDevice(first);
    // Preset to non-zero values, so the zero count must come from the reply.
    status = {0, 5, 5, {}};
    ASSERT_TRUE(Send(reader, IOCTL_NXKD_GET_ASIO_STATUS, &status));
    EXPECT_EQ(0, status.deviceCount);
    EXPECT_FALSE(Sim().AsioStatus(1, &status));
    CloseDevice(reader);
}

TEST_F(SimTest, SettingsRecordStartsWithTheRateTableAndTakesWrites)
{
    // latencyLevel 3 and verdict 1 differ from the defaults so both show in the replies.
    DeviceConfig config = ManualDevice();
    config.latencyLevel = 3;
    config.verdict = 1;
    Sim().AddDevice(2, config);
    HANDLE h = OpenNumber(2);
    NxSettingsRecord settings;
    // Filled with 0x5A so a field the reply leaves alone cannot pass as a zero.
    std::memset(&settings, 0x5A, sizeof(settings));
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_SETTINGS, &settings));
    EXPECT_EQ(44100, settings.rateTable[1][0]);
    EXPECT_EQ(-44, settings.rateTable[1][2]);
    EXPECT_EQ(384000, settings.rateTable[8][0]);
    EXPECT_EQ(0, settings.rateTable[9][0]);
    NxSettingsRecord defaults = {};
    PresetSettingsDefaults(&defaults);
    defaults.latencyLevel = 3;
    // The 56 bytes starting at option280 equal the preset defaults with the configured latency
    // level.
    EXPECT_EQ(0, std::memcmp(&defaults.option280, &settings.option280, 336 - 280));
    EXPECT_NE(0, settings.status);

    settings.latencyLevel = 8;
    settings.adjustment1 = -4;
    settings.status = 77;  // meaningless on input
    NxSettingsRecord written = settings;
    // A copy is sent so the original can be compared with what the reply leaves.
    ASSERT_TRUE(Send(h, IOCTL_NXKD_SET_SETTINGS, &written));
    // The first kSettingsCopyBytes come back as sent, while status carries the verdict 1, not the
    // 77 sent.
    EXPECT_EQ(0, std::memcmp(&settings, &written, kSettingsCopyBytes));
    EXPECT_EQ(1, written.status);
    // The write reached the device's stored settings.
    EXPECT_EQ(8, Sim().Settings(2).latencyLevel);

    NxSettingsRecord read = {};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_SETTINGS, &read));
    EXPECT_EQ(0, std::memcmp(&settings, &read, kSettingsCopyBytes));
    EXPECT_NE(0, read.status);
    CloseDevice(h);
}

TEST_F(SimTest, SampleRateRequests)
{
    DeviceConfig config = ManualDevice();
    config.rates = {44100, 48000, 96000};
    // This device keeps its running frequency when the setting changes, unlike device 1 below.
    config.followsRateChange = false;
    Sim().AddDevice(2, config);
    HANDLE h = OpenNumber(2);

    // A supported frequency comes back as itself; an unsupported one comes back as another value,
    // although the request succeeds.
    NxRateRecord can = {0, 96000, 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE, &can));
    EXPECT_EQ(96000, can.rate);
    can = {0, 22050, 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE, &can));  // refused by another value
    EXPECT_NE(22050, can.rate);
    // The query answers in flag: 0 for 22050 though it was sent as 1, non-zero for 44100.
    NxRateRecord query = {0, 22050, 1};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_QUERY_SAMPLE_RATE, &query));
    EXPECT_EQ(0, query.flag);
    query = {0, 44100, 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_QUERY_SAMPLE_RATE, &query));
    EXPECT_NE(0, query.flag);

    // The setting and the ASIO reading both take 96000, while the running frequency stays 48000.
    NxRateRecord set = {0, 96000, 1};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_ASIO_SET_SAMPLE_RATE, &set));
    EXPECT_EQ(96000, SampleRate(h, IOCTL_NXKD_GET_SAMPLE_RATE));
    EXPECT_EQ(96000, SampleRate(h, IOCTL_NXKD_ASIO_GET_SAMPLE_RATE));
    EXPECT_EQ(48000, SampleRate(h, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE));  // does not follow
    // A frequency outside the rates list cannot be set.
    set = {0, 22050, 1};
    EXPECT_FALSE(Send(h, IOCTL_NXKD_ASIO_SET_SAMPLE_RATE, &set));

    // SetRunningRate changes the running frequency from outside; GET_CLOCK_STATUS reports it
    // beside the setting, and no external clock.
    Sim().SetRunningRate(2, 96000);
    NxClockStatusRecord clock = {};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_CLOCK_STATUS, &clock));
    EXPECT_EQ(96000, clock.runningRate);
    EXPECT_EQ(96000, clock.rateSetting);
    EXPECT_EQ(0, clock.externalClock);

    // SET_SAMPLE_RATE changes only rateSetting.
    NxValueRecord setting = {0, 44100};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_SET_SAMPLE_RATE, &setting));
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_CLOCK_STATUS, &clock));
    EXPECT_EQ(44100, clock.rateSetting);
    CloseDevice(h);

    // A device that follows: the running frequency changes with the setting.
    HANDLE main = OpenNumber(1);
    // Device 1 from SetUp keeps the default that follows the setting, so its running frequency
    // becomes 88200.
    set = {0, 88200, 0};
    ASSERT_TRUE(Send(main, IOCTL_NXKD_ASIO_SET_SAMPLE_RATE, &set));
    EXPECT_EQ(88200, SampleRate(main, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE));
    CloseDevice(main);
}

TEST_F(SimTest, NotificationsRaiseFlagsAndSignalTheMessageEvent)
{
    HANDLE h = OpenNumber(1);
    // Auto-reset events: a wait with timeout 0 both tests and clears the signal.
    HANDLE message = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE removal = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    NxEventRegistration registration = {0, 1, HandleToWire(message), 0, HandleToWire(removal), 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_REGISTER_EVENTS, &registration));

    // Two notifies before any read: their flags are ORed, 1 | 2 = 3, and the event holds a single
    // signal for both.
    Sim().Notify(1, 1);
    Sim().Notify(1, 2);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(message, 0));
    NxValueRecord flags = {0, 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_ASIO_GET_NOTIFICATION, &flags));
    EXPECT_EQ(3, flags.value);
    flags = {0, 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_ASIO_GET_NOTIFICATION, &flags));
    EXPECT_EQ(0, flags.value);  // cleared by the previous request

    // Unregistering detaches both events, so a later notify signals neither.
    ASSERT_TRUE(Send(h, IOCTL_NXKD_UNREGISTER_EVENTS, &registration));
    Sim().Notify(1, 1);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(message, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(removal, 0));
    CloseDevice(h);
    CloseHandle(message);
    CloseHandle(removal);
}

// ---------------------------------------------------------------------------
// The transfer block and the period clock

// A client of one device: handle, events and a transfer block mapped on it.
class Client {
public:
    // Opens the device, creates an auto-reset period event and a zeroed block sized for the
    // layout; only the header size is set, so Map must come before Start. The default of two
    // inputs, two outputs and 4 bytes matches what device 1 of SetUp accepts.
    Client(int number, LONG periodFrames, int inputCount = 2, int outputCount = 2, LONG bytesPerSample = 4)
        : frames(periodFrames), inputs(inputCount), outputs(outputCount), bytes(bytesPerSample)
    {
        handle = OpenNumber(number);
        periodEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        block.assign(Length(), 0);
        Header()->headerSize = kTransferHeaderSize;
    }
    // EndMapBuffer runs only while a mapping's event exists; tests that finish the mapping
    // themselves close the event and clear hEvent so it is not ended twice.
    ~Client()
    {
        if (overlapped.hEvent != nullptr)
            EndMapBuffer(handle, &overlapped);
        CloseDevice(handle);
        CloseHandle(periodEvent);
    }

    // Header plus a ring of kRingPeriods periods for every channel: Client(1, 8) has 8 × 4 =
    // 32-byte periods and 32 × 4 channels × 64 periods = 8192 bytes after the header.
    DWORD Length() const { return kTransferHeaderSize + PeriodBytes() * (inputs + outputs) * kRingPeriods; }
    DWORD PeriodBytes() const { return static_cast<DWORD>(frames * bytes); }
    TransferBlockHeader* Header() { return reinterpret_cast<TransferBlockHeader*>(block.data()); }
    // Inputs come first and outputs after, so with two of each the playback rings are channels 2
    // and 3; each ring is PeriodBytes × kRingPeriods long.
    BYTE* Ring(int channel) { return block.data() + kTransferHeaderSize + channel * PeriodBytes() * kRingPeriods; }
    // Period p of a ring starts p × PeriodBytes into it.
    BYTE* Period(int channel, int period) { return Ring(channel) + period * PeriodBytes(); }

    // The request names the period and ring lengths in frames, the ring being frames ×
    // kRingPeriods; it stays pending in overlapped while the simulator reads playback from the
    // block and writes capture into it.
    bool Map()
    {
        NxMapBufferRecord input = {0, frames, frames * kRingPeriods};
        return BeginMapBuffer(handle, &input, block.data(), static_cast<DWORD>(block.size()), &overlapped);
    }
    // Two starts in order, and true only if both succeed.
    bool Start()
    {
        // The marker start carries no event; the main start sets its third field and passes the
        // period event the clock signals.
        NxStartStreamRecord marker = {0, 0, 0, 0, 0};
        NxStartStreamRecord main = {0, 0, 1, 0, HandleToWire(periodEvent)};
        return Send(handle, IOCTL_NXKD_START_STREAM, &marker) && Send(handle, IOCTL_NXKD_START_STREAM, &main);
    }
    // Stops in the same order as Start; the results are ignored.
    void Stop()
    {
        NxStopStreamRecord marker = {0, 0, 0};
        NxStopStreamRecord main = {0, 1, 0};
        Send(handle, IOCTL_NXKD_STOP_STREAM, &marker);
        Send(handle, IOCTL_NXKD_STOP_STREAM, &main);
    }
    // Timeout 0 tests without waiting; as the event is auto-reset, a true result also clears it.
    bool Signalled(DWORD timeoutMs = 0) { return WaitForSingleObject(periodEvent, timeoutMs) == WAIT_OBJECT_0; }

    // Period length in frames.
    LONG frames;
    int inputs;
    int outputs;
    // Bytes per sample.
    LONG bytes;
    HANDLE handle;
    HANDLE periodEvent;
    // The transfer block: header, then the rings; the simulator reads and writes it while it is
    // mapped.
    std::vector<BYTE> block;
    // Zeroed, so hEvent is null until a mapping sets it.
    OVERLAPPED overlapped = {};
};

TEST_F(SimTest, PendingMapCompletesOnReleaseOnly)
{
    // 64-frame periods on device 1.
    Client client(1, 64);
    ASSERT_TRUE(client.Map());
    // BeginMapBuffer reports success while the mapping stays pending, leaving ERROR_IO_PENDING as
    // the last error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_TRUE(Sim().IsMapped(1));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(client.overlapped.hEvent, 0));

    // A second handle's release does not complete this handle's mapping.
    HANDLE other = OpenNumber(1);
    EXPECT_TRUE(SendRequest(other, IOCTL_NXKD_RELEASE_BUFFER, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(client.overlapped.hEvent, 0));
    CloseDevice(other);

    // A second mapping while one is pending is refused.
    NxMapBufferRecord input = {0, 64, 64 * 64};
    // A manual-reset event of its own, so the refusal cannot touch the first mapping's event.
    OVERLAPPED second = {};
    second.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Control is called directly to pass a second overlapped while the first mapping is still
    // pending.
    EXPECT_FALSE(Sim().Control(client.handle, IOCTL_NXKD_MAP_BUFFER, &input, 12, client.block.data(),
                               client.Length(), nullptr, &second));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    CloseHandle(second.hEvent);

    // Only a release on the handle that mapped completes it and frees the device.
    EXPECT_TRUE(SendRequest(client.handle, IOCTL_NXKD_RELEASE_BUFFER, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(client.overlapped.hEvent, 0));
    EXPECT_FALSE(Sim().IsMapped(1));
    // The test finished the mapping itself, so the event is closed and cleared to keep the
    // destructor from ending it again.
    CloseHandle(client.overlapped.hEvent);
    client.overlapped.hEvent = nullptr;
}

TEST_F(SimTest, ClosingAHandleCompletesItsPendingMap)
{
    HANDLE h = OpenNumber(1);
    // 32 frames × 4 bytes × 4 channels × 64 periods after the header, the exact length for device
    // 1's layout.
    std::vector<BYTE> block(kTransferHeaderSize + 32 * 4 * 4 * 64);
    NxMapBufferRecord input = {0, 32, 32 * 64};
    OVERLAPPED overlapped = {};
    ASSERT_TRUE(BeginMapBuffer(h, &input, block.data(), static_cast<DWORD>(block.size()), &overlapped));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(overlapped.hEvent, 0));
    // Closing the handle with the mapping pending completes it; otherwise a waiting client would
    // hang.
    CloseDevice(h);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped.hEvent, 0));
    EXPECT_FALSE(Sim().IsMapped(1));
    CloseHandle(overlapped.hEvent);
}

TEST_F(SimTest, MapChecksItsInputAndTheBlockLength)
{
    HANDLE h = OpenNumber(1);
    // That is 32768 bytes after the header.
    const DWORD exact = kTransferHeaderSize + 32 * 4 * 4 * 64;  // 2 in + 2 out, 4 bytes
    std::vector<BYTE> block(exact);
    struct MapCase {
        NxMapBufferRecord input;
        DWORD length;
        bool accepted;
    };
    // A block of the needed length or longer is accepted; the ring must be exactly 64 periods, and
    // the period length must be positive.
    const MapCase cases[] = {
        {{0, 32, 32 * 64}, exact, true},
        {{0, 32, 32 * 64}, exact - 1, false},
        {{0, 16, 16 * 64}, exact, true},   // a longer block than needed is fine
        {{0, 32, 32 * 63}, exact, false},  // ring not 64 periods
        {{0, 0, 0}, exact, false},
        {{0, -32, -32 * 64}, exact, false},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.input.periodFrames);
        NxMapBufferRecord input = c.input;
        OVERLAPPED overlapped = {};
        // An accepted mapping is pending with an event, and EndMapBuffer ends it before the next
        // case, since a second pending mapping on the handle would be refused.
        EXPECT_EQ(c.accepted, BeginMapBuffer(h, &input, block.data(), c.length, &overlapped));
        EXPECT_EQ(c.accepted, overlapped.hEvent != nullptr);
        if (c.accepted)
            EndMapBuffer(h, &overlapped);
        else
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    // A layout no block can hold is refused, whatever the length.
    DeviceConfig odd = ManualDevice();
    // Negative and oversized counts: the layout reply shows them as 0 inputs and 255 outputs, and
    // no block length makes the mapping acceptable.
    odd.bytesPerSample = -1;
    odd.inputs = -3;
    odd.outputs = 1000;
    Sim().AddDevice(2, odd);
    HANDLE second = OpenNumber(2);
    NxStreamLayoutRecord layout = {};
    ASSERT_TRUE(Send(second, IOCTL_NXKD_GET_STREAM_LAYOUT, &layout));
    EXPECT_EQ(0, layout.inputs);
    EXPECT_EQ(255, layout.outputs);
    NxMapBufferRecord oddInput = {0, 32, 32 * 64};
    OVERLAPPED oddOverlapped = {};
    EXPECT_FALSE(BeginMapBuffer(second, &oddInput, block.data(), exact, &oddOverlapped));
    EXPECT_FALSE(Sim().IsMapped(2));
    CloseDevice(second);

    // Without an overlapped structure the mapping cannot be pending.
    NxMapBufferRecord input = {0, 32, 32 * 64};
    // Device 1 stays unmapped after the refusal.
    EXPECT_FALSE(Sim().Control(h, IOCTL_NXKD_MAP_BUFFER, &input, 12, block.data(), exact, nullptr, nullptr));
    EXPECT_FALSE(Sim().IsMapped(1));
    CloseDevice(h);
}

TEST_F(SimTest, MapCompletedAtOnceWhenConfigured)
{
    DeviceConfig config = ManualDevice();
    // completeMapAtOnce makes the map request finish synchronously.
    config.completeMapAtOnce = true;
    Sim().AddDevice(2, config);
    Client client(2, 32);
    NxMapBufferRecord input = {0, 32, 32 * 64};
    DWORD returned = 0;
    client.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Control returns TRUE with the event already signalled, unlike the pending case, where the
    // event waits for the release.
    EXPECT_TRUE(Sim().Control(client.handle, IOCTL_NXKD_MAP_BUFFER, &input, 12, client.block.data(),
                              client.Length(), &returned, &client.overlapped));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(client.overlapped.hEvent, 0));
    EXPECT_TRUE(Sim().IsMapped(2));  // in use until released all the same
    EndMapBuffer(client.handle, &client.overlapped);
    EXPECT_FALSE(Sim().IsMapped(2));
}

TEST_F(SimTest, ManualClockMovesRingsWithLoopback)
{
    // 8 frames × 4 bytes gives 32-byte periods; channels 2 and 3 are the playback rings.
    Client client(1, 8);
    ASSERT_TRUE(client.Map());
    // Playback periods 0 and 1 hold a recognisable pattern per channel.
    for (int j = 0; j < 2; ++j)
        for (int p = 0; p < 2; ++p)
            for (DWORD i = 0; i < client.PeriodBytes(); ++i)
                client.Period(2 + j, p)[i] = static_cast<BYTE>(0x40 * (j + 1) + p * 16 + i);
    // The pattern byte is 0x40 × (j + 1) + 16 × p + i, so channel 3 period 1 starts with 0x80 +
    // 0x10 = 0x90. Start leaves the manual clock at kernel period 0 with no signal.
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(Sim().IsStreaming(1));
    EXPECT_FALSE(client.Signalled());
    EXPECT_EQ(0, LoadShared(&client.Header()->kernelPeriod));

    // Two periods in one Advance leave one signal on the auto-reset event; each period copies
    // playback channels 2 and 3 into capture channels 0 and 1.
    Sim().Advance(1, 2);
    EXPECT_TRUE(client.Signalled());
    EXPECT_FALSE(client.Signalled());  // one signal for the two periods
    EXPECT_EQ(2, LoadShared(&client.Header()->kernelPeriod));
    EXPECT_EQ(2, Sim().KernelPeriod(1));
    EXPECT_EQ(2u, Sim().PeriodsCompleted(1));
    for (int k = 0; k < 2; ++k)
        for (int p = 0; p < 2; ++p)
            EXPECT_EQ(0, std::memcmp(client.Period(k, p), client.Period(2 + k, p), client.PeriodBytes()))
                << "channel " << k << " period " << p;
    // Period 2 is not transferred yet.
    EXPECT_EQ(0, client.Period(0, 2)[0]);

    // With false as the third argument the clock moves without signalling.
    Sim().Advance(1, 1, false);
    EXPECT_FALSE(client.Signalled());
    EXPECT_EQ(3, Sim().KernelPeriod(1));

    // The request carries the current time as clientTimeMs; the reply gives the kernel period and
    // the time of the last period.
    NxStreamPositionRecord position = {0, timeGetTime(), 0, 0};
    ASSERT_TRUE(Send(client.handle, IOCTL_NXKD_GET_STREAM_POSITION, &position));
    EXPECT_EQ(3u, position.kernelPeriod);
    // Unsigned: a kernel time after the client time would wrap to a huge value and fail as well.
    EXPECT_LE(position.clientTimeMs - position.kernelTimeMs, 1000u);  // the last period's time

    client.Stop();
    EXPECT_FALSE(Sim().IsStreaming(1));
    Sim().Advance(1, 1);  // a stopped clock does nothing
    EXPECT_EQ(3, Sim().KernelPeriod(1));
    EXPECT_FALSE(client.Signalled());
}

TEST_F(SimTest, KernelPeriodWrapsAt64AndCaptureFollowsThePattern)
{
    DeviceConfig config = ManualDevice();
    // Without loopback, capture is filled with CapturePatternByte instead of playback data; 3
    // inputs and 1 output differ from the default layout.
    config.loopback = false;
    config.inputs = 3;
    config.outputs = 1;
    Sim().AddDevice(2, config);
    // The Client's layout must match the device's, or the block length would not fit.
    Client client(2, 4, 3, 1);
    ASSERT_TRUE(client.Map());
    ASSERT_TRUE(client.Start());
    // 63 + 1 wraps to 0 and 5 more give 5, while PeriodsCompleted keeps the total 63 + 1 + 5 = 69.
    Sim().Advance(2, 63);
    EXPECT_EQ(63, LoadShared(&client.Header()->kernelPeriod));
    Sim().Advance(2, 1);
    EXPECT_EQ(0, LoadShared(&client.Header()->kernelPeriod));
    Sim().Advance(2, 5);
    EXPECT_EQ(5, LoadShared(&client.Header()->kernelPeriod));
    EXPECT_EQ(69u, Sim().PeriodsCompleted(2));
    // Periods 0, 4 and 63 cover slots written before and after the wrap, up to the ring's last
    // slot.
    for (int k = 0; k < 3; ++k)
        for (int p : {0, 4, 63})
            for (DWORD i = 0; i < client.PeriodBytes(); ++i)
                ASSERT_EQ(nxsim::CapturePatternByte(k, p, i), client.Period(k, p)[i]);
    client.Stop();
}

TEST_F(SimTest, WaitCaughtUpFollowsClientPeriod)
{
    Client client(1, 8);
    ASSERT_TRUE(client.Map());
    ASSERT_TRUE(client.Start());
    // Caught up means clientPeriod equals the kernel period, both 0 after the start.
    EXPECT_TRUE(Sim().WaitCaughtUp(1, 0));
    Sim().Advance(1, 2);
    // The client has not moved, so the 5 ms wait ends without catching up.
    EXPECT_FALSE(Sim().WaitCaughtUp(1, 5));
    StoreShared(&client.Header()->clientPeriod, 2);
    EXPECT_TRUE(Sim().WaitCaughtUp(1, 100));
    client.Stop();
}

TEST_F(SimTest, MainClockDrivesTheDevicesStartedWithoutMainFlag)
{
    Sim().AddDevice(2, ManualDevice());
    Client main(1, 8);
    Client other(2, 8);
    ASSERT_TRUE(main.Map());
    ASSERT_TRUE(other.Map());
    // Device 2 is started without the main flag or an event, so it has no clock of its own and
    // moves with device 1's.
    NxStartStreamRecord marker = {0, 0, 0, 0, 0};
    ASSERT_TRUE(Send(other.handle, IOCTL_NXKD_START_STREAM, &marker));
    ASSERT_TRUE(main.Start());
    // Three periods of device 1 bring both headers to 3.
    Sim().Advance(1, 3);
    EXPECT_EQ(3, LoadShared(&main.Header()->kernelPeriod));
    EXPECT_EQ(3, LoadShared(&other.Header()->kernelPeriod));
    main.Stop();
    NxStopStreamRecord stop = {0, 0, 0};
    Send(other.handle, IOCTL_NXKD_STOP_STREAM, &stop);
}

TEST_F(SimTest, HaltSetsHaltedStopsTheClockAndSignalsOnce)
{
    Client client(1, 8);
    ASSERT_TRUE(client.Map());
    ASSERT_TRUE(client.Start());
    Sim().Advance(1, 1);
    ASSERT_TRUE(client.Signalled());
    // Halt writes halted into the header and signals the period event once, so a waiting client
    // wakes and sees it.
    Sim().Halt(1);
    EXPECT_EQ(1, LoadShared(&client.Header()->halted));
    EXPECT_TRUE(client.Signalled());
    // The halted clock ignores Advance: the kernel period stays 1 and nothing is signalled.
    Sim().Advance(1, 4);
    EXPECT_EQ(1, Sim().KernelPeriod(1));
    EXPECT_FALSE(client.Signalled());
    // A new start runs again.
    StoreShared(&client.Header()->halted, 0);
    // A new Start begins again at period 0: one Advance gives 1, not 2.
    ASSERT_TRUE(client.Start());
    Sim().Advance(1, 1);
    EXPECT_EQ(1, LoadShared(&client.Header()->kernelPeriod));
    client.Stop();
}

TEST_F(SimTest, RemovalSignalsAndFailsLaterRequests)
{
    Client client(1, 8);
    HANDLE message = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE removal = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    NxEventRegistration registration = {0, 1, HandleToWire(message), 0, HandleToWire(removal), 0};
    ASSERT_TRUE(Send(client.handle, IOCTL_NXKD_REGISTER_EVENTS, &registration));
    ASSERT_TRUE(client.Map());
    ASSERT_TRUE(client.Start());

    // Removal signals only the removal event, stops the stream and turns later requests and opens
    // into ERROR_DEVICE_NOT_CONNECTED.
    Sim().Remove(1);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(removal, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(message, 0));
    EXPECT_FALSE(Sim().IsStreaming(1));

    NxValueRecord rate = {0, 44100};
    EXPECT_FALSE(Send(client.handle, IOCTL_NXKD_GET_SAMPLE_RATE, &rate));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenNumber(1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());

    // The release still completes the pending mapping.
    EndMapBuffer(client.handle, &client.overlapped);
    EXPECT_FALSE(Sim().IsMapped(1));
    CloseHandle(message);
    CloseHandle(removal);

    // Adding the device again gives a fresh device; the old handle stays dead.
    Sim().AddDevice(1, ManualDevice());
    // The old handle still belongs to the removed device, so it keeps failing although device 1
    // exists again.
    EXPECT_FALSE(Send(client.handle, IOCTL_NXKD_GET_SAMPLE_RATE, &rate));
    HANDLE fresh = OpenNumber(1);
    EXPECT_NE(INVALID_HANDLE_VALUE, fresh);
    CloseDevice(fresh);
}

TEST_F(SimTest, RemovalCompletesAPendingMapAtClose)
{
    HANDLE h = OpenNumber(1);
    std::vector<BYTE> block(kTransferHeaderSize + 32 * 4 * 4 * 64);
    NxMapBufferRecord input = {0, 32, 32 * 64};
    OVERLAPPED overlapped = {};
    ASSERT_TRUE(BeginMapBuffer(h, &input, block.data(), static_cast<DWORD>(block.size()), &overlapped));
    // Removed before the close, and the close must still complete the pending mapping.
    Sim().Remove(1);
    CloseDevice(h);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped.hEvent, 0));
    CloseHandle(overlapped.hEvent);
}

// ---------------------------------------------------------------------------
// Fault injection

TEST_F(SimTest, FaultInjectionOnceAlwaysAndPerDevice)
{
    Sim().AddDevice(2, ManualDevice());
    HANDLE one = OpenNumber(1);
    HANDLE two = OpenNumber(2);
    NxValueRecord rate = {0, 44100};

    // The next GET_SAMPLE_RATE on device 1 fails once; the log keeps its 8-byte input and no
    // output, and the record keeps 44100.
    Sim().FailRequest(IOCTL_NXKD_GET_SAMPLE_RATE, 1, 1);
    Sim().ClearLog();
    EXPECT_FALSE(Send(one, IOCTL_NXKD_GET_SAMPLE_RATE, &rate));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_EQ(44100, rate.value);
    std::vector<LogEntry> log = Sim().Log();
    ASSERT_EQ(1u, log.size());
    EXPECT_FALSE(log[0].ok);
    EXPECT_TRUE(log[0].out.empty());
    EXPECT_EQ(8u, log[0].in.size());
    EXPECT_TRUE(Send(two, IOCTL_NXKD_GET_SAMPLE_RATE, &rate));  // other device unaffected
    EXPECT_TRUE(Send(one, IOCTL_NXKD_GET_SAMPLE_RATE, &rate));  // once only

    // Without device and count the fault hits every device every time until ClearFaults.
    Sim().FailRequest(IOCTL_NXKD_GET_SAMPLE_SIZE);
    NxValueRecord size = {0, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(Send(one, IOCTL_NXKD_GET_SAMPLE_SIZE, &size));
        EXPECT_FALSE(Send(two, IOCTL_NXKD_GET_SAMPLE_SIZE, &size));
    }
    Sim().ClearFaults();
    EXPECT_TRUE(Send(one, IOCTL_NXKD_GET_SAMPLE_SIZE, &size));

    // The next two opens of device 2 fail and the third succeeds.
    Sim().FailOpen(2, 2);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenNumber(2));
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenNumber(2));
    HANDLE third = OpenNumber(2);
    EXPECT_NE(INVALID_HANDLE_VALUE, third);
    CloseDevice(third);
    // With 0, an open of device 1 fails as well, until ClearFaults.
    Sim().FailOpen(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenNumber(1));
    Sim().ClearFaults();
    CloseDevice(one);
    CloseDevice(two);
}

TEST_F(SimTest, ARefusedReleaseStillCompletesTheMapping)
{
    Client client(1, 8);
    ASSERT_TRUE(client.Map());
    // A refused release still completes the pending mapping, so no client is left waiting on it.
    Sim().FailRequest(IOCTL_NXKD_RELEASE_BUFFER);
    EXPECT_FALSE(SendRequest(client.handle, IOCTL_NXKD_RELEASE_BUFFER, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(client.overlapped.hEvent, 0));
    EndMapBuffer(client.handle, &client.overlapped);  // returns at once
}

// ---------------------------------------------------------------------------
// Real-time clock

TEST(SimRealtimeTest, ProducesPeriodsAndStopsOnStop)
{
    Sim().Reset();
    Sim().AddDevice(1, DeviceConfig());  // real-time clock: 32 frames at 48000 Hz
    // Counted before the Client, so the only thread added later is the clock's.
    const int threadsBefore = platform_test::LiveThreadCount();
    {
        Client client(1, 32);
        // Counted after the Client's own handles, so only what the mapping adds is seen.
        const int handlesBefore = platform_test::LiveHandleCount();
        ASSERT_TRUE(client.Map());
        ASSERT_TRUE(client.Start());
        // Starting the real-time clock adds exactly one thread.
        EXPECT_EQ(threadsBefore + 1, platform_test::LiveThreadCount());
        // 200 ms is far more than a 32-frame period at 48000 Hz, about 0.67 ms.
        EXPECT_TRUE(client.Signalled(200));
        EXPECT_GE(Sim().PeriodsCompleted(1), 1u);
        client.Stop();
        // The clock thread has ended and left no handle behind once the stop returns.
        EXPECT_EQ(threadsBefore, platform_test::LiveThreadCount());
        EXPECT_EQ(handlesBefore + 1, platform_test::LiveHandleCount());  // the mapping's event
        std::uint64_t stopped = Sim().PeriodsCompleted(1);
        // 5 ms would hold about seven periods if the clock still ran.
        Sleep(5);
        EXPECT_EQ(stopped, Sim().PeriodsCompleted(1));
    }
    {
        // Closing the handle that started the clock stops it too.
        Client client(1, 32);
        // This Client leaves scope without Stop; its destructor ends the mapping and closes the
        // handle, which must stop the clock.
        ASSERT_TRUE(client.Map());
        ASSERT_TRUE(client.Start());
        EXPECT_TRUE(client.Signalled(200));
    }
    EXPECT_FALSE(Sim().IsStreaming(1));
    EXPECT_EQ(threadsBefore, platform_test::LiveThreadCount());
    {
        // Reset stops a running clock and completes the mapping the client waits for.
        Client client(1, 32);
        ASSERT_TRUE(client.Map());
        ASSERT_TRUE(client.Start());
        EXPECT_TRUE(client.Signalled(200));
        // Reset while the clock runs and the mapping is pending.
        Sim().Reset();
        EXPECT_EQ(threadsBefore, platform_test::LiveThreadCount());
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(client.overlapped.hEvent, 0));
    }
    // Leaves no real-time device behind for later tests.
    Sim().Reset();
}

// Several clients at once while the real-time clock runs: a worker thread that
// follows the periods as a driver does, and a thread of other requests and handles.
struct StressShared {
    // The client both threads use; the test owns it.
    Client* client;
    // Set by the test to end both loops.
    std::atomic<bool> stop{false};
    // Counted by the worker; the test waits for 20.
    std::atomic<int> periodsSeen{0};
};

DWORD WINAPI StressWorker(LPVOID parameter)
{
    StressShared* shared = static_cast<StressShared*>(parameter);
    Client& c = *shared->client;
    std::vector<BYTE> capture(c.PeriodBytes());
    while (!shared->stop) {
        // The 20 ms timeout lets the loop check stop even when no period arrives.
        if (WaitForSingleObject(c.periodEvent, 20) != WAIT_OBJECT_0)
            continue;
        // Asks for the position before reading, as a driver does.
        NxStreamPositionRecord position = {0, timeGetTime(), 0, 0};
        if (!Send(c.handle, IOCTL_NXKD_GET_STREAM_POSITION, &position))
            continue;
        // Consumes every period from the client's position up to the kernel's, wrapping at the
        // ring length, and publishes each step in clientPeriod so the simulator sees the progress.
        LONG client = LoadShared(&c.Header()->clientPeriod);
        while (client != LoadShared(&c.Header()->kernelPeriod)) {
            // Capture channel 0 of this period is read out.
            std::memcpy(capture.data(), c.Period(0, client), capture.size());
            // Half a ring ahead of the kernel driver, as a driver leads its reading.
            std::memset(c.Period(2, (client + 32) % kRingPeriods), client, c.PeriodBytes());
            client = (client + 1) % kRingPeriods;
            StoreShared(&c.Header()->clientPeriod, client);
            ++shared->periodsSeen;
        }
    }
    return 0;
}

DWORD WINAPI StressRequests(LPVOID parameter)
{
    StressShared* shared = static_cast<StressShared*>(parameter);
    while (!shared->stop) {
        // A new handle each round works the open and close paths while the clock thread serves the
        // Client's handle.
        HANDLE h = OpenNumber(1);
        NxAsioStatusRecord status = {0, 1, 48000, {}};
        Send(h, IOCTL_NXKD_SET_ASIO_STATUS, &status);
        NxValueRecord rate = {0, 44100};
        Send(shared->client->handle, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE, &rate);
        Send(h, IOCTL_NXKD_GET_ASIO_STATUS, &status);
        CloseDevice(h);
        // Notify and Log reach the simulator's state from this thread as well.
        Sim().Notify(1, 2);
        Sim().Log();
    }
    return 0;
}

TEST(SimRealtimeTest, ServesSeveralThreadsWhileTheClockRuns)
{
    Sim().Reset();
    DeviceConfig config;
    Sim().AddDevice(1, config);
    {
        Client client(1, 256);  // 5.3 ms periods
        StressShared shared;
        shared.client = &client;
        ASSERT_TRUE(client.Map());
        ASSERT_TRUE(client.Start());
        // One thread follows the periods, the other sends unrelated requests; both run against the
        // same simulator.
        HANDLE threads[2] = {CreateThread(nullptr, 0, StressWorker, &shared, 0, nullptr),
                             CreateThread(nullptr, 0, StressRequests, &shared, 0, nullptr)};
        const DWORD start = timeGetTime();
        // Ends once the worker has seen 20 periods, or after 2 s on a slow machine.
        while (shared.periodsSeen < 20 && timeGetTime() - start < 2000)
            Sleep(1);
        // The stream stops before the threads are told to end, so the clock stops while both are
        // still calling in.
        client.Stop();
        shared.stop = true;
        for (HANDLE thread : threads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        // At least one period must have reached the worker.
        EXPECT_GE(shared.periodsSeen, 1);
        EXPECT_FALSE(Sim().IsStreaming(1));
    }
    Sim().Reset();
}

// ---------------------------------------------------------------------------
// Automatic configuration from NXKD_SIM, in a fresh process each (the simulator reads
// the file only at its first open, and only when no test configured it).

int OpenedWith(const std::string& text)
{
    // Writes the text, names it in NXKD_SIM and opens devices 1 to 8; the result has bit n set for
    // each device that opened, so devices 2 and 5 give 4 + 32 = 36 = 0x24.
    const std::string path = ::testing::TempDir() + "nxkd_sim_auto_test.ini";
    WriteFile(path, text);
    // Set before the first open, which is when the simulator reads it.
    setenv("NXKD_SIM", path.c_str(), 1);
    int opened = 0;
    for (int n = 1; n <= 8; ++n) {
        HANDLE h = OpenNumber(n);
        if (h != INVALID_HANDLE_VALUE) {
            opened |= 1 << n;
            CloseDevice(h);
        }
    }
    std::remove(path.c_str());
    return opened;
}

TEST(SimAutoConfigTest, LoadsTheFileNamedByTheEnvironmentAtFirstOpen)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The threadsafe style runs each death test in a freshly started process, where the simulator
    // is not yet configured; the exit code carries the mask.
    EXPECT_EXIT(std::exit(OpenedWith("[device 2]\n[device 5]\nclock = manual\n")), ::testing::ExitedWithCode(0x24),
                "");
    // A bad file leaves no device, mask 0, and a message on stderr with the nxkd_sim prefix.
    EXPECT_EXIT(std::exit(OpenedWith("[device 2]\nbogus = 1\n")), ::testing::ExitedWithCode(0),
                "nxkd_sim: .*line 2: unknown key 'bogus'; no device");
    // Without NXKD_SIM no device is configured, so device 1 does not open.
    EXPECT_EXIT((unsetenv("NXKD_SIM"), std::exit(OpenNumber(1) == INVALID_HANDLE_VALUE ? 0 : 1)),
                ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The log

TEST_F(SimTest, LogsOpensRequestsAndClosesInOrder)
{
    // Starts from an empty log, so the three entries below are this test's.
    Sim().ClearLog();
    HANDLE h = OpenNumber(1);
    NxValueRecord rate = {0, 44100};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_SAMPLE_RATE, &rate));
    CloseDevice(h);
    std::vector<LogEntry> log = Sim().Log();
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ(LogEntry::Open, log[0].kind);
    EXPECT_EQ(LogEntry::Request, log[1].kind);
    EXPECT_EQ(LogEntry::Close, log[2].kind);
    EXPECT_LT(log[0].sequence, log[1].sequence);
    EXPECT_LT(log[1].sequence, log[2].sequence);
    EXPECT_EQ(1, log[1].device);
    // The input is the record {0, 44100}: four zero bytes, then 44100 = 0xAC44 in little-endian
    // order.
    EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 0, 0x44, 0xAC, 0, 0}), log[1].in);
    // The reply holds 48000 = 0xBB80, device 1's frequency.
    EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 0, 0x80, 0xBB, 0, 0}), log[1].out);
    EXPECT_TRUE(log[1].ok);
}

TEST(SimLogTest, FormatsAndReadsBackLines)
{
    // The fields in order: sequence, device, kind, code, input, output, ok, pid.
    LogEntry request{12, 1, LogEntry::Request, IOCTL_NXKD_GET_SAMPLE_RATE, {0, 0, 0, 0, 0x44, 0xAC, 0, 0},
                     {0, 0, 0, 0, 0x80, 0xBB, 0, 0}, true, 4321};
    LogEntry refused{13, 2, LogEntry::Request, IOCTL_NXKD_RELEASE_BUFFER, {}, {}, false, 7};
    LogEntry open{1, 0, LogEntry::Open, 0, {}, {}, false, 7};
    LogEntry close{2, 4, LogEntry::Close, 0, {}, {}, true, 7};
    // A line is sequence, device, pid, then the code in hex or open or close, input and output in
    // hex or "-", and ok or fail.
    const struct {
        const LogEntry& entry;
        const char* line;
    } cases[] = {
        {request, "12 1 4321 0x222320 0000000044ac0000 0000000080bb0000 ok"},
        {refused, "13 2 7 0x222124 - - fail"},
        {open, "1 0 7 open - - fail"},
        {close, "2 4 7 close - - ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.line, nxsim::FormatLogLine(c.entry));
        LogEntry back;
        // Parsing and formatting again must give the same line, with the pid kept.
        ASSERT_TRUE(nxsim::ParseLogLine(c.line, &back)) << c.line;
        EXPECT_EQ(c.line, nxsim::FormatLogLine(back));
        EXPECT_EQ(c.entry.pid, back.pid);
    }
    LogEntry ignored;
    // Refused: an empty line, a missing field, a status other than ok or fail, a bad hex code, a
    // lone 0 in the input field, and an extra field.
    for (const char* bad : {"", "12 1 0x222320 - - ok", "1 0 7 open - - maybe", "1 0 7 0x22zz - - ok",
                            "1 0 7 open 0 - ok", "1 0 7 open - - ok extra"})
        EXPECT_FALSE(nxsim::ParseLogLine(bad, &ignored)) << bad;
}

TEST(SimLogTest, AppendsLinesToTheFileNamedByTheEnvironment)
{
    const std::string path = ::testing::TempDir() + "nxkd_sim_log_test.txt";
    std::remove(path.c_str());
    // Named before Reset and the open, so every line of this test goes to the file.
    ASSERT_EQ(0, setenv("NXKD_SIM_LOG", path.c_str(), 1));
    Sim().Reset();
    Sim().AddDevice(1, ManualDevice());
    HANDLE h = OpenNumber(1);
    NxFlagRecord ready = {0};
    Send(h, IOCTL_NXKD_GET_DEVICE_READY, &ready);
    CloseDevice(h);
    Sim().Reset();  // closes the file
    unsetenv("NXKD_SIM_LOG");
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    // One line per entry, open, request and close, numbered from 1 after the Reset.
    ASSERT_EQ(3u, lines.size());
    const std::string pid = std::to_string(GetCurrentProcessId());
    EXPECT_EQ("1 1 " + pid + " open - - ok", lines[0]);
    // GET_DEVICE_READY is logged as code 0x222044, with the zero flag as input and 1 as the reply.
    EXPECT_EQ("2 1 " + pid + " 0x222044 00000000 01000000 ok", lines[1]);
    EXPECT_EQ("3 1 " + pid + " close - - ok", lines[2]);
    std::remove(path.c_str());
}

}  // namespace
