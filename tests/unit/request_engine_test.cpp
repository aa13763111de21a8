// The request engine driven as a kernel-mode transport drives it: handle contexts of a
// client process other than this one, and a transfer block that the engine reaches only
// through the transport's MappingRequest (no shared address), with each way a mapping ends.
#include "nxkd_requests.h"
#include "nxkd_sim.h"
#include "request_engine.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

using nxsim::HandleContext;
using nxsim::LogEntry;
using nxsim::MappingRequest;
using nxsim::RequestEngine;
using nxsim::RequestResult;
using nxsim::RequestStatus;
using nxsim::Simulator;

// The log test expects this pid on every entry, so the engine must record the opener's pid rather
// than its own; the helper Open uses it by default.
constexpr std::uint32_t kClientPid = 4242;  // a process other than this one
constexpr LONG kFrames = 8;
constexpr int kChannels = 2;  // inputs and outputs each
// With kFrames at 8 this is 32 bytes, one period of one channel's ring.
constexpr std::size_t kPeriodBytes = kFrames * 4;
constexpr std::size_t kRingBytes = kPeriodBytes * kRingPeriods;

const nxsim::OpenParameters kOpen = {GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED};

Simulator& Sim() { return Simulator::Instance(); }
RequestEngine& Engine() { return RequestEngine::Instance(); }

// The client's block as a kernel transport sees it: memory of another process, read and
// written by copies only.
class RemoteMapping : public MappingRequest {
public:
    explicit RemoteMapping(std::size_t length) : client(length, 0) {}
    void ReadBlock(std::size_t offset, void* to, std::size_t bytes) override
    {
        // A failed ASSERT_LE in a void helper returns only from this helper, so the memcpy is
        // skipped and the test goes on marked as failed.
        ASSERT_LE(offset + bytes, client.size());
        std::memcpy(to, client.data() + offset, bytes);
    }
    void WriteBlock(std::size_t offset, const void* from, std::size_t bytes) override
    {
        ASSERT_LE(offset + bytes, client.size());
        std::memcpy(client.data() + offset, from, bytes);
    }
    // Copying through memcpy reads the word from any offset in the byte vector without an aligned
    // int32 pointer into it.
    std::int32_t LoadWord(std::size_t offset) override
    {
        std::int32_t value;
        std::memcpy(&value, client.data() + offset, sizeof(value));
        return value;
    }
    void StoreWord(std::size_t offset, std::int32_t value) override
    {
        std::memcpy(client.data() + offset, &value, sizeof(value));
    }
    // Each end is appended, not overwritten, so the tests can check both which way a mapping ended
    // and that it ended exactly once.
    void Complete(End why) override { ends.push_back(why); }

    // Copies the whole header out of the client bytes and picks one member by pointer-to-member,
    // so checks read the block the way a transport would rather than through a pointer into it.
    LONG Header(LONG TransferBlockHeader::*word) const
    {
        TransferBlockHeader header;
        std::memcpy(&header, client.data(), sizeof(header));
        return header.*word;
    }
    // Rings follow the header, one per channel, and periods follow each other inside a ring:
    // Ring(2, 1) is kTransferHeaderSize + 2 * kRingBytes + 32. The tests write playback into
    // channels kChannels and up, and read capture from channels 0 to kChannels - 1.
    BYTE* Ring(int channel, int period) { return client.data() + kTransferHeaderSize + channel * kRingBytes + period * kPeriodBytes; }

    std::vector<BYTE> client;
    std::vector<End> ends;
};

class RequestEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resetting first means every test starts with an empty log and no mapping on device 1.
        Sim().Reset();
        nxsim::DeviceConfig config;
        // A manual clock moves periods only when a test calls Sim().Advance, so period counts stay
        // exact.
        config.clock = nxsim::Clock::Manual;
        config.inputs = kChannels;
        config.outputs = kChannels;
        Sim().AddDevice(1, config);
    }
    void TearDown() override { Sim().Reset(); }

    HandleContext* Open(std::uint32_t pid = kClientPid)
    {
        HandleContext* context = nullptr;
        const RequestResult result = Engine().Open(1, kOpen, pid, &context);
        EXPECT_EQ(RequestStatus::Success, result.status);
        return context;
    }

    RequestResult Map(HandleContext* context, RemoteMapping* mapping)
    {
        NxMapBufferRecord input = {0, kFrames, kFrames * kRingPeriods};
        // The transport's copy of the output buffer: the engine must not keep it.
        std::vector<BYTE> copy(mapping->client.size());
        // The mapping goes in as the last argument; a null there makes the engine refuse the map
        // request, as the last test shows.
        return Engine().Dispatch(context, IOCTL_NXKD_MAP_BUFFER, &input, sizeof(input), copy.data(),
                                 static_cast<std::uint32_t>(copy.size()), mapping);
    }

    // The header plus 2 * kChannels rings, one for each input and each output channel: four rings
    // here.
    static std::size_t BlockLength() { return kTransferHeaderSize + 2 * kChannels * kRingBytes; }
};

TEST_F(RequestEngineTest, AnswersAndLogsInTheRequestingProcessName)
{
    HandleContext* context = Open();
    NxValueRecord rate = {0, 0};
    // One record serves as both input and output, so the reply overwrites the zeroed value in
    // place.
    RequestResult result = Engine().Dispatch(context, IOCTL_NXKD_GET_SAMPLE_RATE, &rate, sizeof(rate), &rate,
                                             sizeof(rate), nullptr);
    EXPECT_EQ(RequestStatus::Success, result.status);
    EXPECT_EQ(sizeof(rate), result.returned);
    EXPECT_EQ(48000, rate.value);
    EXPECT_EQ(RequestStatus::Success, Engine().Close(context).status);

    const std::vector<LogEntry> log = Sim().Log();
    // Three entries are expected: the open, the sample-rate request and the close.
    ASSERT_EQ(3u, log.size());
    for (const LogEntry& entry : log) {
        EXPECT_EQ(kClientPid, entry.pid);
        EXPECT_EQ(1, entry.device);
        EXPECT_TRUE(entry.ok);
    }
}

TEST_F(RequestEngineTest, RefusalsCarryTheClientsErrorCodes)
{
    HandleContext* context = nullptr;
    struct OpenCase {
        int device;
        nxsim::OpenParameters parameters;
        DWORD error;
    };
    // Only device 1 is added in SetUp, so every other device number fails as not found. Dropping
    // GENERIC_WRITE or FILE_FLAG_OVERLAPPED on device 1 gives an invalid parameter instead.
    const OpenCase opens[] = {
        {0, kOpen, ERROR_FILE_NOT_FOUND},
        {9, kOpen, ERROR_FILE_NOT_FOUND},
        {2, kOpen, ERROR_FILE_NOT_FOUND},  // no such device object
        {1, {GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED}, ERROR_INVALID_PARAMETER},
        {1, {GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0}, ERROR_INVALID_PARAMETER},
    };
    for (const OpenCase& c : opens) {
        const RequestResult result = Engine().Open(c.device, c.parameters, kClientPid, &context);
        EXPECT_EQ(RequestStatus::Failure, result.status) << c.device;
        EXPECT_EQ(c.error, result.error) << c.device;
    }

    context = Open();
    NxValueRecord value = {0, 0};
    // The engine does not accept this control code, and it answers ERROR_INVALID_PARAMETER.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              Engine().Dispatch(context, 0x222000, &value, sizeof(value), &value, sizeof(value), nullptr).error);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              Engine().Dispatch(context, IOCTL_NXKD_GET_SAMPLE_RATE, &value, 4, &value, 4, nullptr).error);
    // After this call, the next sample-rate request reports ERROR_GEN_FAILURE instead of a value.
    Sim().FailRequest(IOCTL_NXKD_GET_SAMPLE_RATE, 1, 1);
    EXPECT_EQ(ERROR_GEN_FAILURE, Engine().Dispatch(context, IOCTL_NXKD_GET_SAMPLE_RATE, &value, sizeof(value),
                                                   &value, sizeof(value), nullptr).error);
    EXPECT_EQ(RequestStatus::Success, Engine().Close(context).status);

    // A context that ended is refused as an unknown handle, and cancelling it does nothing.
    const RequestResult stale =
        Engine().Dispatch(context, IOCTL_NXKD_GET_SAMPLE_RATE, &value, sizeof(value), &value, sizeof(value), nullptr);
    EXPECT_EQ(RequestStatus::Failure, stale.status);
    EXPECT_EQ(ERROR_INVALID_HANDLE, stale.error);
    // A stale context gives false here, whereas a live context with nothing pending gives true, as
    // the last test checks.
    EXPECT_FALSE(Engine().Cancel(context));
    EXPECT_EQ(ERROR_INVALID_HANDLE, Engine().Close(context).error);
}

// The period clock, a halt and a stream start reach the block through the transport only.
TEST_F(RequestEngineTest, ClockMovesTheRingsThroughTheTransport)
{
    // The start record below carries an event handle created in this process, so this context is
    // opened with this process's pid instead of kClientPid.
    HandleContext* context = Open(GetCurrentProcessId());
    RemoteMapping mapping(BlockLength());
    const RequestResult mapped = Map(context, &mapping);
    EXPECT_EQ(RequestStatus::Pending, mapped.status);
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_IO_PENDING), mapped.error);
    EXPECT_TRUE(Sim().IsMapped(1));
    EXPECT_EQ(nullptr, Sim().MappedBlock(1));  // nothing of the client's block lives here

    // Each playback channel gets its own byte value, so capture data that landed in the wrong
    // channel would fail the check after Advance.
    for (int k = 0; k < kChannels; ++k)
        std::memset(mapping.Ring(kChannels + k, 0), 0x40 + k, kPeriodBytes);
    // The 33 is there only to show that starting the stream writes 0 back into kernelPeriod
    // through the transport.
    mapping.StoreWord(offsetof(TransferBlockHeader, kernelPeriod), 33);

    // The event is auto-reset, so each successful wait consumes one signal. The wait after Halt
    // therefore proves that a new signal was set.
    HANDLE period = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    NxStartStreamRecord start = {0, 0, 1, 0, HandleToWire(period)};
    EXPECT_EQ(RequestStatus::Success,
              Engine().Dispatch(context, IOCTL_NXKD_START_STREAM, &start, sizeof(start), &start, sizeof(start), nullptr)
                  .status);
    EXPECT_EQ(0, mapping.Header(&TransferBlockHeader::kernelPeriod));

    // One period on device 1: the event is signalled, kernelPeriod goes from 0 to 1, and playback
    // period 0 shows up in capture period 0.
    Sim().Advance(1, 1);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(period, 0));
    EXPECT_EQ(1, mapping.Header(&TransferBlockHeader::kernelPeriod));
    for (int k = 0; k < kChannels; ++k) {
        const std::vector<BYTE> played(kPeriodBytes, static_cast<BYTE>(0x40 + k));
        EXPECT_EQ(0, std::memcmp(played.data(), mapping.Ring(k, 0), kPeriodBytes)) << "capture channel " << k;
    }

    // The client catches up through its own memory; the engine reads it there.
    mapping.StoreWord(offsetof(TransferBlockHeader, clientPeriod), 1);
    // The engine has to load clientPeriod through the transport and see 1, equal to kernelPeriod,
    // to report that the client is caught up.
    EXPECT_TRUE(Sim().WaitCaughtUp(1, 0));

    // A halt sets the halted word and signals the event, but it leaves the mapping pending; only
    // the close ends it, with Closed.
    EXPECT_TRUE(Sim().Halt(1));
    EXPECT_EQ(1, mapping.Header(&TransferBlockHeader::halted));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(period, 0));
    EXPECT_TRUE(mapping.ends.empty());

    EXPECT_EQ(RequestStatus::Success, Engine().Close(context).status);
    EXPECT_EQ(std::vector<MappingRequest::End>{MappingRequest::End::Closed}, mapping.ends);
    CloseHandle(period);
}

TEST_F(RequestEngineTest, EveryEndOfAMappingCompletesItOnce)
{
    using End = MappingRequest::End;
    HandleContext* context = Open();

    RemoteMapping released(BlockLength());
    EXPECT_EQ(RequestStatus::Pending, Map(context, &released).status);
    // A second mapping on the same handle is refused and stays with the transport.
    RemoteMapping refused(BlockLength());
    // A refused mapping is never completed, so its ends stay empty; only the first mapping ends at
    // the release.
    EXPECT_EQ(RequestStatus::Failure, Map(context, &refused).status);
    EXPECT_EQ(RequestStatus::Success,
              Engine().Dispatch(context, IOCTL_NXKD_RELEASE_BUFFER, nullptr, 0, nullptr, 0, nullptr).status);
    EXPECT_EQ(std::vector<End>{End::Released}, released.ends);
    EXPECT_TRUE(refused.ends.empty());

    RemoteMapping cancelled(BlockLength());
    EXPECT_EQ(RequestStatus::Pending, Map(context, &cancelled).status);
    // The first cancel ends the pending mapping as Cancelled. The second finds nothing pending,
    // still returns true, and adds no second end.
    EXPECT_TRUE(Engine().Cancel(context));
    EXPECT_TRUE(Engine().Cancel(context));  // nothing pending any more
    EXPECT_EQ(std::vector<End>{End::Cancelled}, cancelled.ends);
    EXPECT_FALSE(Sim().IsMapped(1));

    // Without a way to keep it pending the mapping is refused.
    NxMapBufferRecord input = {0, kFrames, kFrames * kRingPeriods};
    std::vector<BYTE> copy(BlockLength());
    const RequestResult unpendable = Engine().Dispatch(context, IOCTL_NXKD_MAP_BUFFER, &input, sizeof(input),
                                                       copy.data(), static_cast<std::uint32_t>(copy.size()), nullptr);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, unpendable.error);

    RemoteMapping reset(BlockLength());
    EXPECT_EQ(RequestStatus::Pending, Map(context, &reset).status);
    // The reset ends the pending mapping as Reset and clears the simulator. Device 1 is then added
    // again and a new context is opened.
    Sim().Reset();
    EXPECT_EQ(std::vector<End>{End::Reset}, reset.ends);

    // Completed at once, the block stays in use until the release.
    nxsim::DeviceConfig config;
    config.clock = nxsim::Clock::Manual;
    // With completeMapAtOnce the map request returns Success instead of Pending, yet the block
    // stays mapped. It is completed only when the handle closes, as Closed.
    config.completeMapAtOnce = true;
    Sim().AddDevice(1, config);
    context = Open();
    RemoteMapping atOnce(BlockLength());
    EXPECT_EQ(RequestStatus::Success, Map(context, &atOnce).status);
    EXPECT_TRUE(atOnce.ends.empty());
    EXPECT_TRUE(Sim().IsMapped(1));
    EXPECT_EQ(RequestStatus::Success, Engine().Close(context).status);
    EXPECT_EQ(std::vector<End>{End::Closed}, atOnce.ends);
}

}  // namespace
