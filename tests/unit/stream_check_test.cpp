// The host tool's loopback check against a device modelled in the test: what each captured
// frame holds is given per case, and the buffer switches come at the positions the case
// names (a jump is a run of missed periods, which the driver switched without the host).
#include "stream_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using asiohost::SignalValue;

constexpr LONG kFrames = 32;        // one period
constexpr std::int64_t kDelay = 194;  // frames from playing a frame to capturing it

// A driver that answers only what a buffer switch asks: the position the test sets.
class PositionDriver : public IASIO {
public:
    std::uint64_t position = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    ASIOBool init(void*) override { return ASIOTrue; }
    void getDriverName(char*) override {}
    LONG getDriverVersion() override { return 1; }
    void getErrorMessage(char*) override {}
    ASIOError start() override { return ASE_OK; }
    ASIOError stop() override { return ASE_OK; }
    ASIOError getChannels(LONG*, LONG*) override { return ASE_OK; }
    ASIOError getLatencies(LONG*, LONG*) override { return ASE_OK; }
    ASIOError getBufferSize(LONG*, LONG*, LONG*, LONG*) override { return ASE_OK; }
    ASIOError canSampleRate(ASIOSampleRate) override { return ASE_OK; }
    ASIOError getSampleRate(ASIOSampleRate*) override { return ASE_OK; }
    ASIOError setSampleRate(ASIOSampleRate) override { return ASE_OK; }
    ASIOError getClockSources(ASIOClockSource*, LONG*) override { return ASE_OK; }
    ASIOError setClockSource(LONG) override { return ASE_OK; }
    ASIOError getSamplePosition(ASIOSamples* samples, ASIOTimeStamp* stamp) override
    {
        samples->hi = static_cast<ULONG>(position >> 32);
        samples->lo = static_cast<ULONG>(position & 0xFFFFFFFFu);
        stamp->hi = 0;
        stamp->lo = static_cast<ULONG>(position);
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return ASE_OK; }
    ASIOError createBuffers(ASIOBufferInfo*, LONG, LONG, ASIOCallbacks*) override { return ASE_OK; }
    ASIOError disposeBuffers() override { return ASE_OK; }
    ASIOError controlPanel() override { return ASE_OK; }
    ASIOError future(LONG, void*) override { return ASE_OK; }
    ASIOError outputReady() override { return ASE_OK; }
};

struct Case {
    const char* name;
    std::vector<std::uint64_t> switches;               // positions of the host calls
    std::function<std::uint32_t(std::int64_t)> captured;  // what capture frame c holds
    std::int64_t delay;
    std::uint64_t mismatches;
    std::uint64_t delayChanges;
    std::int64_t lostAtStart;
};

std::vector<std::uint64_t> Calls(std::uint64_t first, std::uint64_t last)
{
    std::vector<std::uint64_t> positions;
    for (std::uint64_t p = first; p <= last; p += kFrames)
        positions.push_back(p);
    return positions;
}

std::uint32_t Played(std::int64_t frame)
{
    return frame >= 0 ? SignalValue(0, static_cast<std::uint64_t>(frame), 32) : 0;
}

// Captured frame c holds the played frame c - kDelay.
std::uint32_t InTime(std::int64_t c)
{
    return Played(c - kDelay);
}

// The first period's output (filled inside start) reached the device too late, and the
// driver then switched 21 periods without the host: it moved the halves the host last
// filled again, the untouched one (silence) and the first period's (frames 0 to 31), one
// after the other. The host's calls go on at position 736.
std::uint32_t ReplayedAtStart(std::int64_t c)
{
    const std::int64_t slot = c - kDelay;
    if (slot < kFrames)
        return 0;
    if (slot < 704)
        return ((slot - kFrames) / kFrames) % 2 == 1 ? Played(slot % kFrames) : 0;
    return Played(slot);
}

// A lap of the ring: 64 periods.
constexpr std::int64_t kLap = 64 * kFrames;

// The driver misses the 4 periods [4000, 4128) (the host is called next at 4160, for
// [4128, 4160)) and moves the host's last halves again into them: frames [3936, 4000).
// A lap later the output of the call for [4000 + kLap, 4032 + kLap) reaches the ring too
// late, though the call did not look late: the device plays what the slot held, a replay.
std::uint32_t ReplayedLapBefore(std::int64_t c)
{
    const std::int64_t slot = c - kDelay;
    auto replayed = [](std::int64_t s) {
        const std::int64_t j = (s - 4000) / kFrames;
        return Played(3936 + (j % 2) * kFrames + (s % kFrames));
    };
    if (slot >= 4000 && slot < 4128)
        return replayed(slot);
    if (slot >= 4000 + kLap && slot < 4032 + kLap)
        return replayed(slot - kLap);
    return Played(slot);
}

std::vector<std::uint64_t> MissThenSteady()
{
    std::vector<std::uint64_t> positions = Calls(32, 4000);
    for (std::uint64_t p : Calls(4160, 8000))
        positions.push_back(p);
    return positions;
}

std::vector<std::uint64_t> StartThenJump()
{
    std::vector<std::uint64_t> positions = {32};
    for (std::uint64_t p : Calls(736, 3200))
        positions.push_back(p);
    return positions;
}

class StreamCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(StreamCheckTest, LoopbackDelayAndVerdict)
{
    const Case& c = GetParam();
    PositionDriver driver;
    std::vector<unsigned char> in[2], out[2];
    asiohost::StreamLayout layout;
    layout.driver = &driver;
    layout.bufferSize = kFrames;
    asiohost::ChannelBuffer input, output;
    input.type = output.type = ASIOSTInt32LSB;
    input.format = output.format = asiohost::FormatOf(ASIOSTInt32LSB);
    for (int h = 0; h < 2; ++h) {
        in[h].assign(kFrames * 4, 0);
        out[h].assign(kFrames * 4, 0);
        input.half[h] = in[h].data();
        output.half[h] = out[h].data();
    }
    layout.inputs = {input};
    layout.outputs = {output};
    layout.checkedChannels = 1;
    layout.bits = 32;

    asiohost::StreamChecker checker;
    checker.Prepare(&layout);
    for (std::uint64_t position : c.switches) {
        driver.position = position;
        const LONG index = static_cast<LONG>((position / kFrames - 1) % 2);
        for (LONG i = 0; i < kFrames; ++i)
            asiohost::WriteSample(in[index].data() + i * 4,
                                  c.captured(static_cast<std::int64_t>(position) - kFrames + i), input.format);
        checker.OnBufferSwitch(index, ASIOTrue);
    }
    const asiohost::StreamStats s = checker.Snapshot();
    EXPECT_EQ(s.loopbackDelay, c.delay);
    EXPECT_EQ(s.finalDelay, c.delay);
    EXPECT_EQ(s.sampleMismatches, c.mismatches);
    EXPECT_EQ(s.delayChanges, c.delayChanges);
    EXPECT_EQ(s.lostAtStart, c.lostAtStart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCheckTest,
    ::testing::Values(
        Case{"steady", Calls(32, 3200), InTime, kDelay, 0, 0, 0},
        // Output moved again during missed periods names earlier frames: the delay is the
        // one of the first output that came back in time, and the first period is lost.
        Case{"replayed_at_start", StartThenJump(), ReplayedAtStart, kDelay, 0, 0, kFrames},
        // Output that came too late for the ring plays what the slot held a lap before,
        // there output moved again during missed periods: stale, a dropout.
        Case{"replayed_lap_before", MissThenSteady(), ReplayedLapBefore, kDelay, 0, 0, 0},
        // The same value where the slot a lap before was not missed is wrong data.
        Case{"replay_like_without_misses", Calls(32, 8000),
             [](std::int64_t c) {
                 const std::int64_t slot = c - kDelay;
                 return slot >= 4000 + kLap && slot < 4032 + kLap ? Played(slot - kLap - 2 * kFrames) : InTime(c);
             },
             kDelay, 32, 0, 0},
        // An earlier frame's sample where no period was missed is wrong data.
        Case{"earlier_frame_without_misses", Calls(32, 3200),
             [](std::int64_t c) { return c == 1000 ? Played(c - kDelay - 2 * kFrames) : InTime(c); }, kDelay, 1,
             0, 0},
        Case{"one_wrong_sample", Calls(32, 3200),
             [](std::int64_t c) { return c == 1500 ? InTime(c) ^ 1u : InTime(c); }, kDelay, 1, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
