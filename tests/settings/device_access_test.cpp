// The settings program's device access, observed through the simulator's request log:
// which devices each operation asks, in which order, with which bytes, how the replies
// fold into one result, and that every request travels on a handle of its own.
#include "device_access.h"
#include "sim_log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nxsim::DeviceConfig;
using nxsim::LogEntry;

// Byte vectors, so records can be compared with the simulator log's `in` and `out` buffers, which
// the tests compare against them directly.
typedef std::vector<BYTE> Bytes;

// Copies the object's sizeof(T) bytes as they lie in memory, padding included. The records are
// zeroed before they are filled (see UserRecord) so that such comparisons stay deterministic.
template <typename T> Bytes BytesOf(const T& record)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&record);
    return Bytes(p, p + sizeof(T));
}

// The log as short lines: "open 1", "close 1", "0x2221E8 1", with " fail" when refused.
std::vector<std::string> Trail()
{
    // Each log entry becomes one line. A request shows its code as six upper-case hex digits and
    // then the device number. An open or close shows its kind and the device. A refused entry gets
    // " fail", so a failed open of device 1 reads "open 1 fail".
    std::vector<std::string> trail;
    for (const LogEntry& entry : Sim().Log()) {
        // 48 characters hold the longest line this format can produce.
        char text[48];
        if (entry.kind == LogEntry::Request)
            std::snprintf(text, sizeof(text), "0x%06lX %d", static_cast<unsigned long>(entry.code), entry.device);
        else
            std::snprintf(text, sizeof(text), "%s %d", entry.kind == LogEntry::Open ? "open" : "close", entry.device);
        trail.push_back(std::string(text) + (entry.ok ? "" : " fail"));
    }
    return trail;
}

// One request on a handle of its own, as the log shows it.
std::vector<std::string> OnFreshHandle(const char* code, int device, bool ok = true)
{
    // For example, OnFreshHandle("0x222328", 2, false) gives {"open 2", "0x222328 2 fail", "close
    // 2"}.
    std::string n = std::to_string(device);
    return {"open " + n, std::string(code) + " " + n + (ok ? "" : " fail"), "close " + n};
}

// The presence probe (open, close at once) followed by one request on a new handle.
std::vector<std::string> ProbedRequest(const char* code, int device, bool ok = true)
{
    // The probe appears as an open immediately followed by a close, before the request's own open,
    // so a probed request is five lines long.
    std::string n = std::to_string(device);
    std::vector<std::string> lines = {"open " + n, "close " + n};
    for (const std::string& line : OnFreshHandle(code, device, ok))
        lines.push_back(line);
    return lines;
}

// Concatenates the parts in the order given, so an expected trail can be built from per-device
// pieces.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const std::vector<std::string>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Keeps the order of Requests() and filters by device number, so back() is the last request that
// device received.
std::vector<LogEntry> RequestsTo(int device)
{
    std::vector<LogEntry> matching;
    for (const LogEntry& entry : Requests()) {
        if (entry.device == device)
            matching.push_back(entry);
    }
    return matching;
}

// SetUp starts every test with an empty simulator and a filled path table. TearDown then checks
// that no operation left a handle open on any device. Objects such as AsioClient are destroyed at
// the end of the test body, before TearDown runs.
class DeviceAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sim().Reset();
        FillDevicePathTable(&table);
    }
    void TearDown() override
    {
        // Device numbers run from 1 to kDevicePathCount, one per table entry.
        for (int n = 1; n <= kDevicePathCount; ++n)
            EXPECT_EQ(Sim().OpenHandles(n), 0) << "device " << n << " left open";
        Sim().Reset();
    }

    static void AddDevices(std::initializer_list<int> numbers, DeviceConfig config = DeviceConfig())
    {
        for (int number : numbers)
            Sim().AddDevice(number, config);
    }

    // A record as the dialog prepares it: a recognisable table, defaults at 280 to 332.
    static NxSettingsRecord UserRecord()
    {
        NxSettingsRecord record;
        // Zeroing first makes the padding bytes defined, so BytesOf(record) compares equal byte
        // for byte.
        std::memset(&record, 0, sizeof(record));
        // Rows read 1000, 2000, … in their first column. This makes a record the tests prepared
        // easy to tell apart from a device's reply.
        for (int row = 0; row < kRateTableRows; ++row)
            record.rateTable[row][0] = 1000 * (row + 1);
        PresetSettingsDefaults(&record);
        // 7 differs from the 5 that a default simulated device reports. 0x5A5A marks the status as
        // sent, so a test can see whether a verdict overwrote it.
        record.latencyLevel = 7;
        record.status = 0x5A5A;
        return record;
    }

    DevicePathTable table;
};

TEST_F(DeviceAccessTest, PathTableNamesDeviceNumbersOneToFour)
{
    const char* expected[] = {"\\\\.\\Nxkd2650001", "\\\\.\\Nxkd2650002", "\\\\.\\Nxkd2650003", "\\\\.\\Nxkd2650004"};
    for (int i = 0; i < kDevicePathCount; ++i) {
        // Entry i carries index i. Its path is narrowed character by character, which works
        // because the expected paths are ASCII.
        EXPECT_EQ(table.entries[i].index, i);
        std::string narrow;
        for (const WCHAR* c = table.entries[i].path; *c != 0; ++c)
            narrow.push_back(static_cast<char>(*c));
        EXPECT_EQ(narrow, expected[i]);
    }
}

TEST_F(DeviceAccessTest, CountOpensEveryPathOnceAndClosesAtOnce)
{
    AddDevices({3});
    // Counting opens devices 1 to 4 in order, closes each present one at once and sends no
    // request.
    EXPECT_EQ(CountPresentDevices(table), 1);
    EXPECT_EQ(Trail(), (std::vector<std::string>{"open 1 fail", "open 2 fail", "open 3", "close 3", "open 4 fail"}));
    EXPECT_TRUE(Requests().empty());

    Sim().ClearLog();
    AddDevices({1, 2, 4});
    EXPECT_EQ(CountPresentDevices(table), 4);
    // After Reset no device is present, so the same table counts 0.
    Sim().Reset();
    EXPECT_EQ(CountPresentDevices(table), 0);
}

TEST_F(DeviceAccessTest, PresenceOfOneIndex)
{
    AddDevices({2});
    // Index 1 names device 2 and index 0 names device 1, so the trail opens device 2 and then
    // fails to open device 1.
    EXPECT_TRUE(IsDevicePresent(table, 1));
    EXPECT_FALSE(IsDevicePresent(table, 0));
    EXPECT_EQ(Trail(), (std::vector<std::string>{"open 2", "close 2", "open 1 fail"}));
    Sim().ClearLog();
    // Indexes outside 0 to 3 touch nothing: the log stays empty.
    for (int index : {-1, 4, INT_MIN})
        EXPECT_FALSE(IsDevicePresent(table, index));
    EXPECT_TRUE(Sim().Log().empty());
}

TEST_F(DeviceAccessTest, ReadStopsAtTheFirstDeviceThatAnswers)
{
    DeviceConfig config;
    config.latencyLevel = 8;
    Sim().AddDevice(2, config);
    Sim().AddDevice(3, DeviceConfig());
    Sim().FailRequest(IOCTL_NXKD_GET_SETTINGS, 2);
    Sim().AddDevice(4, DeviceConfig());

    NxSettingsRecord record = UserRecord();
    ASSERT_TRUE(ReadSettings(table, &record));
    // Device 2 refuses and device 3 answers. Device 4 is never opened, because reading stops at
    // the first answer.
    EXPECT_EQ(Trail(), Join({{"open 1 fail"}, ProbedRequest("0x2221E8", 2, false), ProbedRequest("0x2221E8", 3)}));
    // The whole record is device 3's reply, byte for byte, not a merge with what was sent.
    EXPECT_EQ(BytesOf(record), RequestsTo(3).back().out);
    EXPECT_EQ(record.latencyLevel, 5);  // device 3's, not the refused device 2's
    EXPECT_NE(record.status, 0);
}

TEST_F(DeviceAccessTest, AReadNoDeviceAnswersLeavesTheBuffer)
{
    AddDevices({1});
    Sim().FailRequest(IOCTL_NXKD_GET_SETTINGS, 1);
    NxSettingsRecord record = UserRecord();
    const Bytes before = BytesOf(record);
    EXPECT_FALSE(ReadSettings(table, &record));
    EXPECT_EQ(BytesOf(record), before);
    // Only the one present device was asked, and its refusal leaves the caller's bytes untouched.
    EXPECT_EQ(Requests(IOCTL_NXKD_GET_SETTINGS).size(), 1u);
}

// Every device gets the write, each on its own handle after its presence probe, and the
// buffer carries each reply on to the next device.
TEST_F(DeviceAccessTest, WriteGoesToEveryDeviceWithThePreviousReply)
{
    // Verdicts 1, 3 and 0 merge to kVerdictPowerCycle. This is the same {1, 3, 0} → 2 case as in
    // VerdictsMergeWhateverTheirOrder.
    const LONG verdicts[] = {1, 3, 0};
    for (int i = 0; i < 3; ++i) {
        DeviceConfig config;
        config.verdict = verdicts[i];
        Sim().AddDevice(i + 1, config);
    }
    NxSettingsRecord record = UserRecord();
    const Bytes sent = BytesOf(record);
    ASSERT_TRUE(WriteSettings(table, &record));
    EXPECT_EQ(record.status, kVerdictPowerCycle);

    // Device 4 is absent: its probe open fails and nothing more is sent to it.
    EXPECT_EQ(Trail(), Join({ProbedRequest("0x2221EC", 1), ProbedRequest("0x2221EC", 2),
                             ProbedRequest("0x2221EC", 3), {"open 4 fail"}}));
    const std::vector<LogEntry> writes = Requests(IOCTL_NXKD_SET_SETTINGS);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].in, sent);
    // Each device's input is the previous device's output, so the buffer is threaded through the
    // devices in order.
    EXPECT_EQ(writes[1].in, writes[0].out);
    EXPECT_EQ(writes[2].in, writes[1].out);
    EXPECT_EQ(As<NxSettingsRecord>(writes[1].in).status, 1);  // device 1's verdict travelled on
    EXPECT_EQ(As<NxSettingsRecord>(writes[2].in).status, 3);
    // Every device stored the latency level from the user's record.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(Sim().Settings(n).latencyLevel, 7) << "device " << n;
    // Apart from the merged verdict the buffer is the last reply.
    NxSettingsRecord last = As<NxSettingsRecord>(writes[2].out);
    // The caller's record equals the last reply, except that the status holds the merge of all
    // verdicts.
    last.status = kVerdictPowerCycle;
    EXPECT_EQ(BytesOf(record), BytesOf(last));
}

TEST_F(DeviceAccessTest, VerdictsMergeWhateverTheirOrder)
{
    struct Case {
        std::vector<LONG> verdicts;  // of devices 1, 2, ...
        LONG merged;
    } cases[] = {
        {{2, 1}, 2}, {{1, 2}, 2}, {{1, 3, 0}, 2}, {{0, 1}, 1}, {{1, 0, 1}, 1},
        {{0, 0}, 0}, {{3}, 2},    {{7, 1}, 1},    {{-1, 0}, 0}, {{0, 0, 0, 2}, 2},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty simulator, so the devices of the previous case are gone.
        Sim().Reset();
        for (size_t i = 0; i < c.verdicts.size(); ++i) {
            DeviceConfig config;
            config.verdict = c.verdicts[i];
            Sim().AddDevice(static_cast<int>(i) + 1, config);
        }
        NxSettingsRecord record = UserRecord();
        EXPECT_TRUE(WriteSettings(table, &record));
        EXPECT_EQ(record.status, c.merged) << "verdicts of " << c.verdicts.size() << " devices, first "
                                           << c.verdicts[0];
        EXPECT_EQ(Requests(IOCTL_NXKD_SET_SETTINGS).size(), c.verdicts.size());
    }
}

TEST_F(DeviceAccessTest, OnlyTheSecondDeviceAnsweringAWrite)
{
    DeviceConfig busyLater;
    busyLater.verdict = 1;
    Sim().AddDevice(1, DeviceConfig());
    Sim().AddDevice(2, busyLater);
    // Device 1 refuses, so only device 2's verdict 1 counts. Writing still goes on and probes
    // devices 3 and 4.
    Sim().FailRequest(IOCTL_NXKD_SET_SETTINGS, 1);

    NxSettingsRecord record = UserRecord();
    ASSERT_TRUE(WriteSettings(table, &record));
    EXPECT_EQ(record.status, 1);
    EXPECT_EQ(Trail(), Join({ProbedRequest("0x2221EC", 1, false), ProbedRequest("0x2221EC", 2),
                             {"open 3 fail", "open 4 fail"}}));
}

TEST_F(DeviceAccessTest, AWriteNoDeviceAnswersReportsFalse)
{
    NxSettingsRecord record = UserRecord();
    const Bytes before = BytesOf(record);
    // With no device at all, the call returns false, sends nothing and leaves the buffer
    // unchanged.
    EXPECT_FALSE(WriteSettings(table, &record));
    EXPECT_EQ(BytesOf(record), before);
    EXPECT_TRUE(Requests().empty());

    AddDevices({2});
    Sim().FailRequest(IOCTL_NXKD_SET_SETTINGS, 2);
    EXPECT_FALSE(WriteSettings(table, &record));
    // A refused write returns false and keeps the status that was sent, 0x5A5A.
    EXPECT_EQ(record.status, 0x5A5A);  // no verdict stored over what was sent
}

TEST_F(DeviceAccessTest, BusyCheckStopsAtTheFirstBusyDevice)
{
    DeviceConfig busy;
    busy.clientActive = 1;
    Sim().AddDevice(1, DeviceConfig());
    Sim().AddDevice(2, busy);
    Sim().AddDevice(3, busy);
    // Device 3 is never asked: the check stops at device 2, the first busy one.
    EXPECT_TRUE(IsAnyDeviceBusy(table));
    EXPECT_EQ(Trail(), Join({ProbedRequest("0x2221F8", 1), ProbedRequest("0x2221F8", 2)}));
    // Every busy query carries the same input, Words({0}).
    for (const LogEntry& request : Requests())
        EXPECT_EQ(request.in, Words({0}));
}

TEST_F(DeviceAccessTest, BusyCheckAsksEveryDeviceWhenNoneIsBusy)
{
    DeviceConfig busy;
    busy.clientActive = 1;
    AddDevices({1, 2});
    Sim().AddDevice(4, busy);
    Sim().FailRequest(IOCTL_NXKD_GET_CLIENT_ACTIVE, 4);
    EXPECT_FALSE(IsAnyDeviceBusy(table));  // the busy device 4 does not answer
    EXPECT_EQ(Trail(), Join({ProbedRequest("0x2221F8", 1), ProbedRequest("0x2221F8", 2), {"open 3 fail"},
                             ProbedRequest("0x2221F8", 4, false)}));
}

// An ASIO client keeps its handle open with its status stored, as the driver does.
class AsioClient {
public:
    // Opens the device, stores an ASIO status with the given rate and keeps the handle until
    // destruction. This lets GetDisplaySampleRate see a running client.
    AsioClient(int device, LONG rate)
    {
        WCHAR path[kDevicePathChars];
        FormatDevicePathW(path, device);
        handle = OpenDeviceW(path);
        NxAsioStatusRecord status = {};
        status.deviceCount = 1;
        status.sampleRate = rate;
        EXPECT_TRUE(SendRequest(handle, IOCTL_NXKD_SET_ASIO_STATUS, &status, sizeof(status)));
    }
    ~AsioClient() { CloseDevice(handle); }

private:
    HANDLE handle;
};

TEST_F(DeviceAccessTest, DisplayRateOfTheRunningAsioClient)
{
    AddDevices({1, 2, 3});
    AsioClient client(2, 96000);
    // Clearing the log leaves only the display-rate queries in the trail.
    Sim().ClearLog();

    DWORD rate = 0;
    ASSERT_TRUE(GetDisplaySampleRate(table, &rate));
    EXPECT_EQ(rate, 96000u);
    // These queries skip the presence probe. They stop at device 2, whose stored client rate 96000
    // is the result, and device 3 is not asked.
    EXPECT_EQ(Trail(), Join({OnFreshHandle("0x222160", 1), OnFreshHandle("0x222160", 2)}));
    for (const LogEntry& request : Requests())
        EXPECT_EQ(request.in, Bytes(32, 0));
}

TEST_F(DeviceAccessTest, DisplayRateWithoutAsioClientFromTheFirstDeviceAnsweringBoth)
{
    AddDevices({1, 2, 3, 4});
    Sim().SetRunningRate(2, 44100);
    Sim().SetRunningRate(3, 88200);
    Sim().SetRunningRate(4, 192000);
    Sim().FailRequest(IOCTL_NXKD_GET_DEVICE_INFO, 1);
    Sim().FailRequest(IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE, 2);

    DWORD rate = 0;
    ASSERT_TRUE(GetDisplaySampleRate(table, &rate));
    EXPECT_EQ(rate, 88200u);
    // The first pass finds no client on any of the four devices. The second pass asks each device
    // for two replies in turn. Device 1 fails the first, device 2 fails the second, and device 3
    // answers both, so its 88200 wins and device 4 is not asked again.
    EXPECT_EQ(Trail(), Join({OnFreshHandle("0x222160", 1), OnFreshHandle("0x222160", 2),
                             OnFreshHandle("0x222160", 3), OnFreshHandle("0x222160", 4),
                             OnFreshHandle("0x22203C", 1, false),
                             OnFreshHandle("0x22203C", 2), OnFreshHandle("0x222324", 2, false),
                             OnFreshHandle("0x22203C", 3), OnFreshHandle("0x222324", 3)}));
    // Inputs are zero-filled: 2056 bytes for one query and two zero words for the other.
    EXPECT_EQ(Requests(IOCTL_NXKD_GET_DEVICE_INFO)[0].in, Bytes(2056, 0));
    EXPECT_EQ(Requests(IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE)[0].in, Words({0, 0}));
}

TEST_F(DeviceAccessTest, DisplayRateNotFound)
{
    DWORD rate = 12345;
    // With no devices the call fails without a request and, as the second half shows, leaves the
    // output untouched.
    EXPECT_FALSE(GetDisplaySampleRate(table, &rate));
    EXPECT_TRUE(Requests().empty());

    AddDevices({1});
    Sim().FailRequest(IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE, 1);
    EXPECT_FALSE(GetDisplaySampleRate(table, &rate));
    EXPECT_EQ(rate, 12345u);
}

TEST_F(DeviceAccessTest, NoSelectedDeviceSendsNothing)
{
    AddDevices({1, 2, 3, 4});
    // kNoDevice and the indexes outside 0 to 3 make all three calls return at once, so the log
    // stays empty.
    for (int index : {kNoDevice, 4, 5, INT_MAX, INT_MIN}) {
        NxClockStatusRecord clock = {};
        EXPECT_FALSE(IsSampleRateAvailable(table, index, 48000)) << index;
        SetDeviceSampleRate(table, index, 48000);
        EXPECT_FALSE(ReadClockStatus(table, index, &clock)) << index;
    }
    EXPECT_TRUE(Sim().Log().empty());
}

TEST_F(DeviceAccessTest, FrequencyQueriesGoToTheSelectedDevice)
{
    DeviceConfig config;
    config.rates = {44100, 48000};
    Sim().AddDevice(3, config);

    // Index 2 names device 3. A rate is available only if it is in the device's list.
    EXPECT_TRUE(IsSampleRateAvailable(table, 2, 48000));
    EXPECT_FALSE(IsSampleRateAvailable(table, 2, 96000));
    EXPECT_FALSE(IsSampleRateAvailable(table, 0, 48000));  // absent device
    // The trailing 1 fails only the next such request. A later request to the same device succeeds
    // again, as the clock test shows.
    Sim().FailRequest(IOCTL_NXKD_QUERY_SAMPLE_RATE, 3, 1);
    EXPECT_FALSE(IsSampleRateAvailable(table, 2, 48000));
    EXPECT_EQ(Trail(), Join({OnFreshHandle("0x22232C", 3), OnFreshHandle("0x22232C", 3), {"open 1 fail"},
                             OnFreshHandle("0x22232C", 3, false)}));
    const std::vector<LogEntry> queries = Requests(IOCTL_NXKD_QUERY_SAMPLE_RATE);
    // The queried rate travels as the middle of three words.
    EXPECT_EQ(queries[0].in, Words({0, 48000, 0}));
    EXPECT_EQ(queries[1].in, Words({0, 96000, 0}));
}

TEST_F(DeviceAccessTest, FrequencyChangeGoesToTheSelectedDevice)
{
    AddDevices({1, 2});
    SetDeviceSampleRate(table, 1, 96000);
    // The second change is refused. SetDeviceSampleRate returns nothing, so only the trail shows
    // the failure.
    SetDeviceSampleRate(table, 1, 12345);  // refused by the device; nothing to report
    EXPECT_EQ(Trail(), Join({OnFreshHandle("0x222328", 2), OnFreshHandle("0x222328", 2, false)}));
    EXPECT_EQ(Requests()[0].in, Words({0, 96000}));
    NxClockStatusRecord clock = {};
    ASSERT_TRUE(ReadClockStatus(table, 1, &clock));
    // The refused change left the device's setting at 96000.
    EXPECT_EQ(clock.rateSetting, 96000);
}

TEST_F(DeviceAccessTest, ClockStatusSendsThePreviousReplyBack)
{
    DeviceConfig config;
    config.sampleRate = 44100;
    config.externalClock = 1;
    config.clockLocked = 1;
    Sim().AddDevice(4, config);
    Sim().SetRunningRate(4, 48000);

    NxClockStatusRecord clock = {};
    // Index 3 names device 4. The running rate and the rate setting come back as separate fields.
    ASSERT_TRUE(ReadClockStatus(table, 3, &clock));
    EXPECT_EQ(clock.runningRate, 48000);
    EXPECT_EQ(clock.rateSetting, 44100);
    EXPECT_EQ(clock.externalClock, 1);
    EXPECT_EQ(clock.clockLocked, 1);
    const Bytes firstReply = BytesOf(clock);

    Sim().FailRequest(IOCTL_NXKD_GET_CLOCK_STATUS, 4, 1);
    EXPECT_FALSE(ReadClockStatus(table, 3, &clock));
    ASSERT_TRUE(ReadClockStatus(table, 3, &clock));
    EXPECT_EQ(Trail(), Join({OnFreshHandle("0x222340", 4), OnFreshHandle("0x222340", 4, false),
                             OnFreshHandle("0x222340", 4)}));
    const std::vector<LogEntry> polls = Requests(IOCTL_NXKD_GET_CLOCK_STATUS);
    // The first poll sends the 20 zeroed bytes of the cleared record. A failed poll leaves the
    // buffer as it was, so both later polls send the first reply back.
    EXPECT_EQ(polls[0].in, Bytes(20, 0));
    EXPECT_EQ(polls[1].in, firstReply);
    EXPECT_EQ(polls[2].in, firstReply);
    EXPECT_FALSE(ReadClockStatus(table, 0, &clock));  // absent device
}

// A 2 in the merge always stays. 1 beats 0. A device verdict of 3 counts as 2. Verdicts 4, -1 and
// 99 leave the merge unchanged.
TEST(VerdictMergeTest, TwoWinsOverOneAndOneOverZero)
{
    struct Case {
        LONG merged, device, result;
    } cases[] = {
        {0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, 2}, {1, 0, 1}, {1, 1, 1}, {1, 2, 2}, {1, 3, 2},
        {2, 0, 2}, {2, 1, 2}, {2, 3, 2}, {0, 4, 0}, {1, -1, 1}, {2, 99, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MergeVerdict(c.merged, c.device), c.result) << c.merged << " + " << c.device;
}

}  // namespace
