// asiohost: loads the BRIXEN ASIO driver as an ASIO host does, prints what the driver
// says about itself and the device, streams a known signal through every channel and,
// on a loopback device, checks that every captured sample is what was played.
#include "asio.h"
#include "host_os.h"
#include "host_report.h"
#include "json_writer.h"
#include "stream_check.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The driver's class identifier as hosts know it (from the registry or their own headers).
// {6B3E91C4-52D7-4a0f-9E21-C5A8D04F7B36}
const CLSID CLSID_Brixen = {0x6B3E91C4, 0x52D7, 0x4A0F, {0x9E, 0x21, 0xC5, 0xA8, 0xD0, 0x4F, 0x7B, 0x36}};

namespace asiohost {
namespace {

const double kCommonRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

// Filled by ParseOptions. A field keeps the default shown here when its option is absent. The
// frame fields use -1 for off, and Open passes them on to the first session's layout only.
struct Options {
    std::string driver;
    // The streaming time. With --until it becomes the upper limit instead. Run turns it into whole
    // milliseconds, so 2.5 gives 2500.
    double seconds = 3;
    LONG buffer = 0;        // 0: the driver's preferred size
    double rate = 0;        // 0: no frequency change
    bool json = false;
    bool stream = true;
    bool requireLoopback = false;
    std::int64_t corruptFrame = -1;  // --self-test-corrupt: proves that the check catches one bad sample
    double allowedDropoutPercent = 0;  // --allow-dropouts: dropouts tolerated, in % of all periods
    std::int64_t stallFrame = -1;     // --self-test-stall: one host call overruns (a dropout on purpose)
    double stallMs = 0;
    bool controlPanel = false;  // --control-panel: open the driver's settings program
    std::string untilFile;      // --until: stream until this file exists (--seconds is the limit)
    std::string reopenFile;     // --reopen-on: when it exists, start over with a new driver object
    bool waitForDevice = false; // --wait-for-device: after a removal, stream again once it is back
};

// ---- Host callbacks ------------------------------------------------------------------
// Plain functions, as ASIOCallbacks requires; what they learn goes into atomics that the
// main thread reads. Reset requests are only noted here and handled on the main thread.

StreamChecker checker;

// These counters are incremented on the driver's callback thread and only read on the main thread.
// Run compares resetRequests with Host::resetsHandled to notice requests it has not yet acted on.
struct Messages {
    std::atomic<int> resetRequests{0}, resyncRequests{0}, latencyChanges{0}, bufferSizeChanges{0},
        sampleRateChanges{0}, otherSelectors{0};
} messages;

// Both buffer-switch callbacks forward to the same checker. The stream is checked the same way
// whichever of the two the driver calls.
void OnBufferSwitch(LONG index, ASIOBool directProcess)
{
    checker.OnBufferSwitch(index, directProcess);
}

ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, LONG index, ASIOBool directProcess)
{
    checker.OnBufferSwitch(index, directProcess);
    // The time info is handed back unchanged; the host adds nothing to it.
    return params;
}

// The new frequency is ignored. Only the call is counted, for the "Host messages" line and the
// JSON summary.
void OnSampleRateDidChange(ASIOSampleRate)
{
    messages.sampleRateChanges.fetch_add(1);
}

// Answers the driver's questions and counts every message. For kAsioSelectorSupported it returns 1
// only for reset, engine version, resync and latency change. So kAsioBufferSizeChange is reported
// as unsupported, yet it is still counted if the driver sends it.
LONG OnAsioMessage(LONG selector, LONG value, void*, double*)
{
    switch (selector) {
    case kAsioSelectorSupported:
        // For example, value kAsioBufferSizeChange or kAsioCanTimeInfo yields 0 here.
        return (value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                value == kAsioLatenciesChanged)
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        // Reports ASIO host engine version 2 when the driver asks with kAsioEngineVersion.
        return 2;
    case kAsioResetRequest:
        // The stream is about to be torn down: what arrives from now on is not checked.
        checker.SetChecking(false);
        // Only counted. Run notices the higher count on its next 10 ms tick and does the teardown
        // and restart on the main thread.
        messages.resetRequests.fetch_add(1);
        return 1;
    case kAsioResyncRequest:
        messages.resyncRequests.fetch_add(1);
        return 1;
    case kAsioLatenciesChanged:
        messages.latencyChanges.fetch_add(1);
        return 1;
    case kAsioBufferSizeChange:
        messages.bufferSizeChanges.fetch_add(1);
        return 0;  // not supported: the driver then asks for a reset
    default:
        messages.otherSelectors.fetch_add(1);
        return 0;
    }
}

// The fields follow ASIOCallbacks order: bufferSwitch, sampleRateDidChange, asioMessage,
// bufferSwitchTimeInfo. Every createBuffers call receives this one table, so the callbacks must
// stay plain functions working on the globals above.
ASIOCallbacks callbacks = {&OnBufferSwitch, &OnSampleRateDidChange, &OnAsioMessage, &OnBufferSwitchTimeInfo};

// ---- Command line --------------------------------------------------------------------

const char* kUsage =
    "usage: asiohost [--driver PATH] [--seconds S] [--buffer N] [--rate HZ] [--json]\n"
    "                [--no-stream] [--loopback] [--allow-dropouts PERCENT] [--control-panel]\n"
    "                [--until FILE] [--reopen-on FILE] [--wait-for-device] [--help]\n"
    "  --driver PATH  driver library to load (default: the BRIXEN driver built beside the tool;\n"
    "                 on Windows: the registered driver, through COM)\n"
    "  --seconds S    how long to stream (default 3)\n"
    "  --buffer N     buffer size in frames (default: the driver's preferred size)\n"
    "  --rate HZ      switch to this sampling frequency halfway through the stream\n"
    "                 (with --no-stream: right after the queries)\n"
    "  --json         print a JSON summary on standard output; the text goes to standard error\n"
    "  --no-stream    only describe the driver and answer the queries\n"
    "  --loopback     fail unless the played signal comes back on the inputs\n"
    "  --allow-dropouts PERCENT  tolerate dropouts up to this share of all periods: a dropout is\n"
    "                 a run of missed periods, or a host call so late that its output came back\n"
    "                 wrong (default 0: every dropout fails; their frames are never compared)\n"
    "  --control-panel  call controlPanel once streaming runs (with --no-stream: after the queries)\n"
    "  --until FILE   stream until FILE exists; --seconds is then the limit, and a FILE that does\n"
    "                 not appear within it fails\n"
    "  --reopen-on FILE  when FILE appears, start over once as after a reset request: stop,\n"
    "                 dispose, release, create a new driver object and its buffers, go on\n"
    "  --wait-for-device  when the device is disconnected while streaming (the driver asks for a\n"
    "                 reset and the new driver object finds no device), wait for it to come back\n"
    "                 and stream again, until the run ends (default: end the run there)\n"
    "  --self-test-corrupt F  play one wrong sample on output 0 at frame F (the check must catch it;\n"
    "                 should a dropout swallow it, a later period plays it again)\n"
    "  --self-test-stall F MS  overrun the host call of frame F's period by MS milliseconds\n"
    "                 (a dropout on purpose: it must be reported, and only as a dropout)\n"
    "The device comes from the simulator configuration named by NXKD_SIM (Linux builds).\n"
    "Every captured sample must equal what was played, at one constant delay.\n"
    "Exit status: 0 all checks passed, 1 a check failed, 2 usage error.\n";

// Accepts text only when strtod consumed all of it. "12x" fails because end stops at 'x'. An empty
// string fails because end stays at text.
bool ParseNumber(const char* text, double* value)
{
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == 0;
}

// Returns -1 when the options are fine, otherwise the exit status.
int ParseOptions(int argc, char** argv, Options* o)
{
    // Options are read left to right. An option that takes values advances i past them, so a value
    // is never taken for an option.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Reads the next argument as a number above zero and advances i only on success. So
        // "--seconds 0", "--seconds -1" or a missing value each print usage and lead to exit
        // status 2.
        auto value = [&](double* number) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], number) || *number <= 0) {
                std::fprintf(stderr, "asiohost: %s needs a positive number\n%s", a.c_str(), kUsage);
                return false;
            }
            ++i;
            return true;
        };
        double number = 0;
        // Prints usage and returns 0 at once, even when further arguments follow; options before
        // it were already parsed and are discarded.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--driver") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "asiohost: --driver needs a path\n%s", kUsage);
                return 2;
            }
            o->driver = argv[++i];
        } else if (a == "--seconds") {
            if (!value(&number))
                return 2;
            o->seconds = number;
        } else if (a == "--buffer") {
            // Round-trips through LONG to reject fractions. For 256.5 the cast gives 256, which
            // differs from 256.5, so the option is refused; 256 passes.
            if (!value(&number) || number != static_cast<double>(static_cast<LONG>(number))) {
                std::fprintf(stderr, "asiohost: --buffer needs a whole number of frames\n");
                return 2;
            }
            o->buffer = static_cast<LONG>(number);
        } else if (a == "--rate") {
            if (!value(&number))
                return 2;
            o->rate = number;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--no-stream") {
            o->stream = false;
        } else if (a == "--loopback") {
            o->requireLoopback = true;
        } else if (a == "--allow-dropouts") {
            // Parsed by hand rather than with value(), because 0 must be accepted here while
            // value() rejects it. Both 0 and 100 are inclusive.
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &number) || number < 0 || number > 100) {
                std::fprintf(stderr, "asiohost: --allow-dropouts needs a percentage from 0 to 100\n%s", kUsage);
                return 2;
            }
            o->allowedDropoutPercent = number;
            ++i;
        } else if (a == "--self-test-stall") {
            double ms = 0;
            // Takes two values. The frame must be above zero and is truncated, so 100.7 becomes
            // 100. The duration must be above zero and at most 10000 ms.
            if (i + 2 >= argc || !ParseNumber(argv[i + 1], &number) || number <= 0 ||
                !ParseNumber(argv[i + 2], &ms) || ms <= 0 || ms > 10000) {
                std::fprintf(stderr, "asiohost: --self-test-stall needs a frame and a duration in ms\n%s", kUsage);
                return 2;
            }
            o->stallFrame = static_cast<std::int64_t>(number);
            o->stallMs = ms;
            i += 2;
        } else if (a == "--wait-for-device") {
            o->waitForDevice = true;
        } else if (a == "--control-panel") {
            o->controlPanel = true;
        } else if (a == "--until" || a == "--reopen-on") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "asiohost: %s needs a file name\n%s", a.c_str(), kUsage);
                return 2;
            }
            (a == "--until" ? o->untilFile : o->reopenFile) = argv[++i];
        } else if (a == "--self-test-corrupt") {
            // Goes through value(), so frame 0 is rejected and a fractional frame is truncated
            // toward zero.
            if (!value(&number))
                return 2;
            o->corruptFrame = static_cast<std::int64_t>(number);
        } else {
            std::fprintf(stderr, "asiohost: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Main reads -1 as "go on". Any value of 0 or more is returned as the process exit status.
    return -1;
}

// ---- Queries -------------------------------------------------------------------------

DriverDescription Describe(IASIO* driver)
{
    // Calls init for the first time on the first driver object. Main's decision to stream rests on
    // d.init being ASIOTrue.
    DriverDescription d;
    char name[33] = {};
    // Writes into a 33-byte buffer. The terminator at index 32 bounds the string even if the
    // driver filled every byte.
    driver->getDriverName(name);
    name[32] = 0;
    d.name = name;
    d.version = driver->getDriverVersion();
    d.init = driver->init(nullptr);
    char message[128] = {};
    driver->getErrorMessage(message);
    // The message buffer has 128 bytes, and the string is cut at index 124 whatever the driver
    // wrote.
    message[124] = 0;
    d.errorMessage = message;
    return d;
}

// Gathers the static answers for the description: the channel list with inputs first, then
// outputs, and at most 512 per direction. Then buffer sizes, latencies, the current rate and a
// probe of every rate in kCommonRates. Then up to eight clock sources, each feature selector and
// outputReady. Each call's result is stored as it is; none of them stops the queries.
DriverQueries Query(IASIO* driver)
{
    DriverQueries q;
    q.channelsResult = driver->getChannels(&q.inputs, &q.outputs);
    // direction 1 is input and 0 is output. Inputs are listed before outputs, the same order Open
    // uses for its buffer list.
    for (int direction = 1; direction >= 0; --direction) {
        const LONG count = direction ? q.inputs : q.outputs;
        for (LONG i = 0; i < count && i < 512; ++i) {
            ASIOChannelInfo info = {};
            info.channel = i;
            info.isInput = direction;
            ChannelDescription c;
            c.isInput = direction != 0;
            c.index = i;
            c.result = driver->getChannelInfo(&info);
            c.isActive = info.isActive;
            c.group = info.channelGroup;
            c.type = info.type;
            // Terminates the channel name in place before it is copied, in case the driver left no
            // terminator.
            info.name[sizeof info.name - 1] = 0;
            c.name = info.name;
            q.channels.push_back(c);
        }
    }
    q.bufferSizeResult = driver->getBufferSize(&q.minSize, &q.maxSize, &q.preferredSize, &q.granularity);
    q.latenciesResult = driver->getLatencies(&q.inputLatency, &q.outputLatency);
    q.sampleRateResult = driver->getSampleRate(&q.sampleRate);
    for (double rate : kCommonRates)
        q.rates.push_back({rate, driver->canSampleRate(rate)});
    // count is in-out: 8 tells the driver the array size. The loop below still caps at 8 should
    // the driver report more.
    ASIOClockSource clocks[8] = {};
    LONG count = 8;
    q.clocksResult = driver->getClockSources(clocks, &count);
    if (q.clocksResult == ASE_OK) {
        for (LONG i = 0; i < count && i < 8; ++i) {
            // Terminates each clock name, as for channel names, before it is copied.
            clocks[i].name[sizeof clocks[i].name - 1] = 0;
            q.clocks.push_back({clocks[i].index, clocks[i].associatedChannel, clocks[i].associatedGroup,
                                clocks[i].isCurrentSource == ASIOTrue, clocks[i].name});
        }
    }
    // Each selector goes to future() with a null argument. The returned ASIOError is recorded
    // under the short name used in the output.
    static const struct {
        LONG selector;
        const char* name;
    } kFeatures[] = {{kAsioCanInputMonitor, "InputMonitor"}, {kAsioCanTimeInfo, "TimeInfo"},
                     {kAsioCanTimeCode, "TimeCode"},         {kAsioCanTransport, "Transport"},
                     {kAsioCanInputGain, "InputGain"},       {kAsioCanInputMeter, "InputMeter"},
                     {kAsioCanOutputGain, "OutputGain"},     {kAsioCanOutputMeter, "OutputMeter"}};
    for (const auto& f : kFeatures)
        q.features.push_back({f.name, driver->future(f.selector, nullptr)});
    // Recorded for the description only. Open calls outputReady again on each streaming object to
    // decide whether output is posted.
    q.outputReadyResult = driver->outputReady();
    return q;
}

// ---- Streaming -----------------------------------------------------------------------

// One driver object with buffers: created at the start and again after each reset.
struct Session {
    // Null once Close has released the object. Close returns early on null, so a second Close for
    // the same session does nothing.
    IASIO* driver = nullptr;
    StreamLayout layout;
    // One entry per channel, inputs first. createBuffers fills in the two buffer pointers of each
    // entry.
    std::vector<ASIOBufferInfo> infos;
    std::uint64_t startMs = 0;
    // buffersCreated and started tell Close which of disposeBuffers and stop apply, so a session
    // that failed partway through Open can still be closed.
    bool buffersCreated = false;
    bool started = false;
    // Copied into Host::sessions by Close, so the copy holds the stop, dispose and release results
    // as well.
    SessionReport report;
};

// Runs the streaming part of the program. Run opens a Session on the first driver object and polls
// it every 10 ms. On a reset or reopen request, StartOver closes the session and opens a new one;
// when the device is missing, ResumeIfDeviceBack probes until it returns. Each Close appends one
// SessionReport to sessions, and every problem found on the way is appended to failures. Main
// reads both after Run returns.
class Host {
public:
    Host(const Options& options, DriverLoader& driverLoader, std::FILE* text)
        : o(options), loader(driverLoader), out(text)
    {
    }

    // Streams for the whole run, resetting as the driver asks. Returns false on a failure
    // that ends the run early; checks of what was streamed are judged afterwards.
    bool Run(IASIO* first);

    // One report per Close, in order. This includes sessions whose Open failed, which JudgeSession
    // then skips.
    std::vector<SessionReport> sessions;
    RateSwitchReport rateSwitch;
    ASIOError controlPanelResult = ASE_OK;
    std::vector<std::string> failures;
    int deviceLosses = 0;   // resets after which a new driver object found no device
    int deviceReturns = 0;  // times the device came back and streaming resumed

private:
    // The outcome of one StartOver: a new session streams, the run must stop, or the new object
    // found no device.
    enum class Restart { Streaming, Failed, DeviceGone };

    bool Open(Session& s, IASIO* driver);
    void Close(Session& s, const char* endedBy);
    void SwitchRate(Session& s);
    void Progress(double elapsed, bool final);
    Restart StartOver(Session& s, const char* endedBy);
    IASIO* CreateIfDevicePresent(std::string* error, std::string* noDevice);
    bool ResumeIfDeviceBack(Session& s);

    // A reference to Main's Options, which outlives the Host.
    const Options& o;
    DriverLoader& loader;
    std::FILE* out;
    // The value of messages.resetRequests that Run last acted on. A higher count means a reset
    // request is still unhandled.
    int resetsHandled = 0;
    bool progressShown = false;
};

// Builds a streaming session on an object the caller owns from then on. The steps are init, the
// size and rate queries, one buffer entry per channel, createBuffers and mapping the buffers into
// the layout. Then it counts the comparable channel pairs, gives the layout to the checker and
// calls start. On false a failure is already recorded, and the caller must still call Close to
// undo what was done.
bool Host::Open(Session& s, IASIO* driver)
{
    // Clears the previous session's layout, buffer list and report, so a restart does not append
    // to the old vectors.
    s = Session();
    s.driver = driver;
    SessionReport& r = s.report;
    // For the first object this is a second init, after the one in Describe. For objects made
    // later it is the only one.
    if (driver->init(nullptr) != ASIOTrue) {
        failures.push_back("init returned ASIOFalse for the new driver object");
        return false;
    }
    driver->getChannels(&r.inputs, &r.outputs);
    LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    // --buffer replaces the driver's preferred size without checking it against min, max or
    // granularity; createBuffers decides whether it is accepted.
    r.bufferSize = o.buffer > 0 ? o.buffer : preferred;
    driver->getSampleRate(&r.sampleRate);

    s.layout.driver = driver;
    s.layout.bufferSize = r.bufferSize;
    // sessions is empty only until the first Close, so the self-test corruption and stall are
    // injected only in the first session and never again after a restart.
    s.layout.corruptFrame = sessions.empty() ? o.corruptFrame : -1;
    s.layout.stallFrame = sessions.empty() ? o.stallFrame : -1;
    s.layout.stallMs = o.stallMs;
    s.layout.postOutput = driver->outputReady() == ASE_OK;
    // The length of one period in nanoseconds. For example, 256 frames at 48000 Hz give 256e9 /
    // 48000 ≈ 5333333 ns. It is 0 when the driver reports no positive rate.
    s.layout.periodNs = r.sampleRate > 0 ? static_cast<double>(r.bufferSize) * 1e9 / r.sampleRate : 0;
    for (int direction = 1; direction >= 0; --direction) {
        const LONG count = direction ? r.inputs : r.outputs;
        for (LONG i = 0; i < count; ++i) {
            ASIOBufferInfo b = {};
            b.isInput = direction;
            b.channelNum = i;
            s.infos.push_back(b);
        }
    }
    // The buffer count is the sum of inputs and outputs. Every channel gets buffers, whether or
    // not it is compared later.
    r.createResult = driver->createBuffers(s.infos.data(), static_cast<LONG>(s.infos.size()), r.bufferSize, &callbacks);
    if (r.createResult != ASE_OK) {
        failures.push_back(std::string("createBuffers(") + std::to_string(r.bufferSize) + ") returned " +
                           ResultName(r.createResult));
        return false;
    }
    s.buffersCreated = true;
    for (const ASIOBufferInfo& b : s.infos) {
        ASIOChannelInfo info = {};
        info.channel = b.channelNum;
        info.isInput = b.isInput;
        driver->getChannelInfo(&info);
        ChannelBuffer c;
        c.type = info.type;
        c.format = FormatOf(info.type);
        c.half[0] = static_cast<unsigned char*>(b.buffers[0]);
        c.half[1] = static_cast<unsigned char*>(b.buffers[1]);
        // A channel without both halves is recorded as a failure. The session goes on with a
        // default SampleFormat for that channel.
        if (c.half[0] == nullptr || c.half[1] == nullptr) {
            failures.push_back(std::string("createBuffers gave no buffer for ") + (b.isInput ? "input " : "output ") +
                               std::to_string(b.channelNum));
            c.format = SampleFormat();
        }
        (b.isInput ? s.layout.inputs : s.layout.outputs).push_back(c);
    }
    // Input k is compared with output k while both carry the same integer format.
    const size_t pairs = std::min(s.layout.inputs.size(), s.layout.outputs.size());
    // Counts matching pairs from index 0 and stops at the first pair that does not match, so
    // checkedChannels is always a prefix length. For example, inputs int32, int32, float against
    // three int32 outputs give 2. A pair matches when the input is an integer format with the same
    // byte width as its output and the same bit count as output 0.
    while (static_cast<size_t>(s.layout.checkedChannels) < pairs) {
        const ChannelBuffer& in = s.layout.inputs[static_cast<size_t>(s.layout.checkedChannels)];
        const ChannelBuffer& outBuffer = s.layout.outputs[static_cast<size_t>(s.layout.checkedChannels)];
        if (!in.format.integer || in.format.bytes != outBuffer.format.bytes || in.format.bits != s.layout.outputs[0].format.bits)
            break;
        ++s.layout.checkedChannels;
    }
    // Every checked channel shares output 0's bit count. It is 0 when the device has no outputs.
    s.layout.bits = s.layout.outputs.empty() ? 0 : s.layout.outputs[0].format.bits;
    r.checkedChannels = s.layout.checkedChannels;
    r.latenciesResult = driver->getLatencies(&r.inputLatency, &r.outputLatency);

    // The checker gets the layout before start, so the first buffer switch already finds it.
    // startMs is taken just before start, so the session's seconds include the start call.
    checker.Prepare(&s.layout);
    s.startMs = NowMs();
    r.startResult = driver->start();
    if (r.startResult != ASE_OK) {
        failures.push_back(std::string("start returned ") + ResultName(r.startResult));
        return false;
    }
    s.started = true;
    return true;
}

// Tears a session down in the order stop, disposeBuffers, Release, with each step skipped when the
// session never reached it. The checker statistics are taken after stop and before the layout is
// withdrawn. The report is appended whatever happened, labelled with endedBy.
void Host::Close(Session& s, const char* endedBy)
{
    SessionReport& r = s.report;
    if (s.driver == nullptr)
        return;
    if (s.started) {
        r.stopResult = s.driver->stop();
        if (r.stopResult != ASE_OK)
            failures.push_back(std::string("stop returned ") + ResultName(r.stopResult));
    }
    // The session's length runs from just before start to now, and it includes the stop call.
    r.seconds = static_cast<double>(NowMs() - s.startMs) / 1000.0;
    r.stats = checker.Snapshot();
    if (s.buffersCreated) {
        r.disposeResult = s.driver->disposeBuffers();
        if (r.disposeResult != ASE_OK)
            failures.push_back(std::string("disposeBuffers returned ") + ResultName(r.disposeResult));
    }
    // The count left after this host's last Release. JudgeSession fails a session whose count is
    // not 0.
    r.releaseCount = s.driver->Release();
    s.driver = nullptr;
    // The checker loses its layout only after the buffers are disposed, so nothing points into
    // freed buffers while the checker still holds them.
    checker.Prepare(nullptr);
    r.endedBy = endedBy;
    sessions.push_back(r);
}

// Changes the rate under the running stream with checking switched off. A reset request counts as
// caused by the switch only if it arrived during setSampleRate, detected by comparing the counter
// before and after that call. Without such a request, checking resumes at once. Refusing a rate
// that canSampleRate accepted is recorded as a failure; a refused rate that canSampleRate also
// refused is not.
void Host::SwitchRate(Session& s)
{
    rateSwitch.attempted = true;
    rateSwitch.requested = o.rate;
    s.driver->getSampleRate(&rateSwitch.before);
    rateSwitch.canResult = s.driver->canSampleRate(o.rate);
    const int resetsBefore = messages.resetRequests.load();
    checker.SetChecking(false);  // the frequency changes under the running stream
    rateSwitch.setResult = s.driver->setSampleRate(o.rate);
    rateSwitch.resetRequested = messages.resetRequests.load() != resetsBefore;
    s.driver->getSampleRate(&rateSwitch.after);
    if (!rateSwitch.resetRequested)
        checker.SetChecking(true);
    if (rateSwitch.canResult == ASE_OK && rateSwitch.setResult != ASE_OK)
        failures.push_back(std::string("setSampleRate refused a frequency canSampleRate accepted: ") +
                           ResultName(rateSwitch.setResult));
}

// Each line starts with \r, so a terminal shows one line updated in place. The final call ends it
// with a newline. progressShown lets StartOver start its messages on a fresh line.
void Host::Progress(double elapsed, bool final)
{
    const StreamStats t = checker.Snapshot();
    std::fprintf(out,
                 "\r  %5.1f s  switches %-8" PRIu64 " position %-10" PRIu64 " missed %-4" PRIu64 " verified %-10" PRIu64
                 " mismatched %-6" PRIu64 " resets %d ",
                 elapsed, t.bufferSwitches, t.samplePosition, t.missedPeriods, t.samplesVerified,
                 t.sampleMismatches, resetsHandled);
    if (final)
        std::fprintf(out, "\n");
    std::fflush(out);
    progressShown = true;
}

// Tested by opening for reading. A file that exists but cannot be opened counts as absent.
bool FileExists(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

// A new driver object, kept only when it finds the device. Null with `error` set when no
// object could be made, or with `noDevice` set to the driver's message when it has no device.
IASIO* Host::CreateIfDevicePresent(std::string* error, std::string* noDevice)
{
    // A null result means no object could be made at all; error says why, and noDevice stays
    // empty.
    IASIO* next = loader.Create(error);
    if (next == nullptr)
        return nullptr;
    // init decides whether the device is there. An object that fails it is released and not
    // returned.
    if (next->init(nullptr) == ASIOTrue)
        return next;
    char message[128] = {};
    next->getErrorMessage(message);
    message[124] = 0;
    *noDevice = message;
    // The object was made in this function, so this Release should be its last; any count other
    // than 0 is recorded as a failure.
    const ULONG left = next->Release();
    if (left != 0)
        failures.push_back("the last Release of a driver object without a device returned " + std::to_string(left));
    return nullptr;
}

// As a host does after a reset request: stop, dispose, release the object, create a new
// one, go on. A new object that finds no device means the device was disconnected: the
// stream is over, and the run ends or waits for the device (--wait-for-device).
Host::Restart Host::StartOver(Session& s, const char* endedBy)
{
    // Ends an open progress line so the messages below do not overwrite it.
    if (progressShown)
        std::fprintf(out, "\n");
    Close(s, endedBy);
    std::string error, noDevice;
    IASIO* next = CreateIfDevicePresent(&error, &noDevice);
    // The two null cases differ only by noDevice. If the driver fails init with an empty error
    // message, noDevice stays empty and this lands in the Failed branch below.
    if (next == nullptr && !noDevice.empty()) {
        ++deviceLosses;
        std::fprintf(out, "The device is gone: it was disconnected while streaming (the driver says \"%s\").\n",
                     noDevice.c_str());
        std::fprintf(out, o.waitForDevice ? "Waiting for the device to come back...\n"
                                          : "Streaming ended with the device.\n");
        std::fflush(out);
        return Restart::DeviceGone;
    }
    if (next == nullptr) {
        failures.push_back(std::string("cannot create a new driver object after a ") + endedBy + ": " + error);
        return Restart::Failed;
    }
    // A new object that fails Open is closed at once, so its partial session is still reported,
    // labelled "failure".
    if (!Open(s, next)) {
        Close(s, "failure");
        return Restart::Failed;
    }
    return Restart::Streaming;
}

// While the device is away: one probe with a new driver object; streams again when it is back.
bool Host::ResumeIfDeviceBack(Session& s)
{
    // Returns true in two cases: the device is still away, or it is back and streaming again. The
    // caller tells them apart by whether s.driver is set. It returns false only when no object
    // could be made or the new session failed to open.
    std::string error, noDevice;
    IASIO* next = CreateIfDevicePresent(&error, &noDevice);
    if (next == nullptr) {
        if (noDevice.empty())
            failures.push_back("cannot create a driver object while waiting for the device: " + error);
        return !noDevice.empty();  // still away: probe again later
    }
    ++deviceReturns;
    std::fprintf(out, "The device is back: streaming again.\n");
    std::fflush(out);
    if (!Open(s, next)) {
        Close(s, "failure");
        return false;
    }
    return true;
}

// Polls every 10 ms. Each tick checks, in order, the --until file, the time limit, probing for a
// missing device, the reopen file, the rate switch at half time, a pending reset request and
// progress. Run returns false only when a restart or resume fails. It closes the last session
// itself on every other path.
bool Host::Run(IASIO* first)
{
    Session s;
    // The first object has already seen init in Describe; Open calls it again before streaming.
    if (!Open(s, first)) {
        Close(s, "failure");
        return false;
    }
    // Called once, on the first session only, after start has succeeded.
    if (o.controlPanel) {
        controlPanelResult = s.driver->controlPanel();
        std::fprintf(out, "controlPanel returned %s\n", ResultName(controlPanelResult));
        std::fflush(out);
    }
    bool untilSeen = false, reopened = false, deviceAway = false;
    std::uint64_t nextProbe = 0;
    const bool showProgress = IsTerminal(out == stderr);
    const std::uint64_t begin = NowMs();
    // The limit in whole milliseconds, measured from begin and not from each session's start.
    // Restarts do not extend the run.
    const std::uint64_t runMs = static_cast<std::uint64_t>(o.seconds * 1000.0);
    const bool wantSwitch = o.rate > 0;
    // The first progress line comes at 1 s, then one every further second.
    std::uint64_t nextProgress = 1000;
    for (;;) {
        SleepMs(10);
        const std::uint64_t elapsed = NowMs() - begin;
        // The --until file is checked before the time limit, so a file that appears in the last
        // tick still counts as seen.
        if (!o.untilFile.empty() && FileExists(o.untilFile)) {
            untilSeen = true;
            break;
        }
        if (elapsed >= runMs)
            break;
        if (deviceAway) {
            // Probed a few times a second: each probe is a driver object made and released.
            if (elapsed >= nextProbe) {
                // Probes every 250 ms, measured from the previous probe.
                nextProbe = elapsed + 250;
                if (!ResumeIfDeviceBack(s))
                    return false;
                // Stays true until ResumeIfDeviceBack has opened a session. A probe that finds no
                // device leaves s.driver null.
                deviceAway = s.driver == nullptr;
            }
            continue;
        }
        // Either restart can find the device gone; without a device nothing else applies.
        auto restart = [&](const char* endedBy) {
            const Restart r = StartOver(s, endedBy);
            if (r == Restart::DeviceGone)
                deviceAway = true;
            return r;
        };
        // A reopen happens at most once per run, on the first tick the file is seen.
        if (!o.reopenFile.empty() && !reopened && FileExists(o.reopenFile)) {
            reopened = true;
            const Restart r = restart("reopen request");
            if (r == Restart::Failed)
                return false;
            // When the device is gone and --wait-for-device is not set, the run ends here; Close
            // then finds no driver and returns at once.
            if (r == Restart::DeviceGone && !o.waitForDevice)
                break;
            // While waiting for the device, nothing else in this tick applies; the next ticks
            // probe.
            if (deviceAway)
                continue;
        }
        // Attempted once, at the first tick at or after half the run. For --seconds 3 that is 1500
        // ms. While the device is away the ticks stop earlier, so the switch is only ever made on
        // a streaming session.
        if (wantSwitch && !rateSwitch.attempted && elapsed >= runMs / 2)
            SwitchRate(s);
        if (messages.resetRequests.load() > resetsHandled) {
            // Takes the current count, so several reset requests arriving between two ticks lead
            // to one restart.
            resetsHandled = messages.resetRequests.load();
            const Restart r = restart("reset request");
            if (r == Restart::Failed)
                return false;
            // A reset that followed the rate switch is marked handled. The new session's rate, as
            // its object reports it, becomes the rate after the switch.
            if (rateSwitch.attempted && rateSwitch.resetRequested) {
                rateSwitch.resetHandled = true;
                rateSwitch.after = s.report.sampleRate;
            }
            // With --wait-for-device set, the loop goes on, and the next tick starts probing
            // because deviceAway is now set.
            if (r == Restart::DeviceGone && !o.waitForDevice)
                break;
        }
        if (showProgress && elapsed >= nextProgress) {
            Progress(static_cast<double>(elapsed) / 1000.0, false);
            nextProgress += 1000;
        }
    }
    if (showProgress)
        Progress(static_cast<double>(NowMs() - begin) / 1000.0, true);
    // When the device is away there is no open session, and Close returns at once.
    Close(s, untilSeen ? "until file" : "end of run");
    if (deviceAway) {
        if (o.waitForDevice)
            std::fprintf(out, "The device did not come back before the run ended.\n");
        return true;  // the run ended with the device: the files below had no stream to act on
    }
    // Reached only while a device was present. A missing --until file or an unused reopen file is
    // then a failure of the run.
    if (!o.untilFile.empty() && !untilSeen)
        failures.push_back(o.untilFile + " did not appear within " + std::to_string(o.seconds) + " s");
    if (!o.reopenFile.empty() && !reopened)
        failures.push_back(o.reopenFile + " did not appear while streaming");
    return true;
}

// ---- Judgement -----------------------------------------------------------------------

std::string FormatPercent(double percent)
{
    // %g drops trailing zeros: 0.5 prints "0.5%" and 2 prints "2%".
    char text[32];
    std::snprintf(text, sizeof text, "%g%%", percent);
    return text;
}

// Turns one session's statistics into failures and notes, each prefixed "stream N: " where N
// counts from 1. Dropouts are weighed against the percentage budget. The loopback checks apply
// only when the checker found the signal; a missing loopback fails only when it was required and
// the session ran to the end.
void JudgeSession(const SessionReport& s, size_t number, bool requireLoopback, double allowedDropoutPercent,
                  std::vector<std::string>* failures, std::vector<std::string>* notes)
{
    const StreamStats& t = s.stats;
    const std::string where = "stream " + std::to_string(number) + ": ";
    auto fail = [&](const std::string& what) { failures->push_back(where + what); };
    if (s.startResult != ASE_OK || s.createResult != ASE_OK)
        return;  // already reported
    // Reported even when the session ended early, for example by a reset request.
    if (t.bufferSwitches == 0)
        fail("no buffer switch");
    // A professional host flags every dropout; --allow-dropouts gives machines whose
    // scheduling cannot hold the smallest buffers a budget. A dropout is one run of missed
    // periods or one late host call whose output came back wrong; its frames are accounted.
    const double periods = static_cast<double>(t.bufferSwitches + t.missedPeriods);
    // Output of the first periods that never came back is lost output too: with a budget
    // it counts as one late dropout; without one it fails below.
    const bool excuseStart = t.lostAtStart > 0 && allowedDropoutPercent > 0;
    // Each run of missed periods counts once, however long it is. For example, 990 switches and 10
    // missed periods in 3 runs give 1000 periods. Adding 2 late dropouts makes 5 dropouts. With
    // --allow-dropouts 1 the budget is 10, so this is only a note; with the default 0, any dropout
    // fails.
    const std::uint64_t dropouts = t.missEvents + t.lateDropouts + (excuseStart ? 1 : 0);
    const std::string what = std::to_string(dropouts) + " dropout(s): " + std::to_string(t.missedPeriods) +
                             " missed period(s) in " + std::to_string(t.missEvents) + " run(s), " +
                             std::to_string(t.lateDropouts) + " late period(s) with lost output" +
                             (excuseStart ? ", the first " + std::to_string(t.lostAtStart) + " frame(s) lost" : "");
    if (static_cast<double>(dropouts) > periods * allowedDropoutPercent / 100.0)
        fail(what);
    else if (dropouts > 0)
        notes->push_back(where + what + ", within the allowed " + FormatPercent(allowedDropoutPercent) +
                         " of the periods");
    if (t.positionBackwards > 0 || t.positionIrregular > 0)
        fail("sample position did not advance by whole buffers (" + std::to_string(t.positionBackwards) +
             " backwards, " + std::to_string(t.positionIrregular) + " irregular)");
    if (t.positionErrors > 0)
        fail("getSamplePosition failed " + std::to_string(t.positionErrors) + " time(s)");
    if (t.timeStampBackwards > 0)
        fail("time stamp went backwards " + std::to_string(t.timeStampBackwards) + " time(s)");
    if (t.halfIndexErrors > 0)
        fail(std::to_string(t.halfIndexErrors) + " buffer switch(es) with the wrong half index");
    if (t.indirectCalls > 0)
        fail(std::to_string(t.indirectCalls) + " buffer switch(es) with directProcess ASIOFalse");
    if (s.releaseCount != 0)
        fail("the last Release returned " + std::to_string(s.releaseCount) + ", not 0");
    // A negative loopbackDelay means the signal was never found on input 0, so none of the
    // comparisons below apply.
    if (t.loopbackDelay >= 0) {
        if (t.sampleMismatches > 0)
            fail(std::to_string(t.sampleMismatches) + " of " + std::to_string(t.samplesVerified) +
                 " captured samples differ from what was played");
        // The delay must stay the one first measured, for the whole session.
        if (t.finalDelay != t.loopbackDelay)
            fail("the loopback delay changed from " + std::to_string(t.loopbackDelay) + " to " +
                 std::to_string(t.finalDelay) + " frames");
        // Frames lost at the start fail here only without a budget. With one, they were already
        // counted as a dropout above.
        if (t.lostAtStart > 0 && !excuseStart)
            fail("the first " + std::to_string(t.lostAtStart) + " played frame(s) never came back");
        if (t.nonZeroBeforeSignal > 0)
            fail(std::to_string(t.nonZeroBeforeSignal) + " non-zero captured sample(s) before the signal arrived");
    } else if (requireLoopback && s.endedBy == "end of run") {
        fail(s.checkedChannels == 0 ? "no input/output pair with a checkable sample format"
                                    : "the played signal never came back on input 0");
    }
}

// Parses the options, loads the driver and describes and queries the first object. With a present
// device and streaming wanted, it hands that object to Host::Run and judges each session;
// otherwise it may switch the rate on the object directly. Then come the control panel, the
// message counters, the JSON summary, the final Release and the unload check. Failures from the
// loader come first, followed by the Host's. The exit status is 0 when no failure was recorded and
// 1 otherwise.
int Main(int argc, char** argv)
{
    Options o;
    const int parsed = ParseOptions(argc, argv, &o);
    if (parsed >= 0)
        return parsed;
    // With --json, all text goes to standard error, so standard output carries only the JSON
    // document.
    std::FILE* out = o.json ? stderr : stdout;
    JsonWriter json;
    json.BeginObject();
    std::vector<std::string> failures;
    std::vector<std::string> notes;

    DriverLoader loader;
    std::string error;
    IASIO* driver = nullptr;
    // Create runs only when Open succeeded. error holds the message of whichever step failed.
    if (loader.Open(o.driver, argc > 0 ? argv[0] : nullptr, &error))
        driver = loader.Create(&error);
    json.String("driver_source", loader.Source());
    if (driver == nullptr) {
        std::fprintf(out, "asiohost: %s\n", error.c_str());
        failures.push_back(error);
        json.Null("driver");
    } else {
        const DriverDescription d = Describe(driver);
        const DriverQueries q = Query(driver);
        PrintDescription(out, loader.Source(), d, q);
        JsonDescription(json, d, q);

        Host host(o, loader, out);
        // Whether a device is present rests only on the init result from Describe.
        const bool present = d.init == ASIOTrue;
        if (o.stream && present) {
            // Run's result is not needed: everything it found is in host.sessions and
            // host.failures. Close releases every object Run used, so this pointer must not be
            // used afterwards.
            host.Run(driver);  // streams on this object first and releases it
            driver = nullptr;
            for (size_t i = 0; i < host.sessions.size(); ++i) {
                PrintSession(out, i + 1, host.sessions[i]);
                JudgeSession(host.sessions[i], i + 1, o.requireLoopback, o.allowedDropoutPercent, &host.failures,
                             &notes);
            }
            if (o.rate > 0) {
                PrintRateSwitch(out, host.rateSwitch);
                // A reset requested by the rate switch but never followed by a restart fails the
                // run.
                if (host.rateSwitch.resetRequested && !host.rateSwitch.resetHandled)
                    host.failures.push_back("the reset request after the rate switch was not handled");
            }
        } else if (o.rate > 0) {
            RateSwitchReport& r = host.rateSwitch;
            r.attempted = true;
            r.requested = o.rate;
            driver->getSampleRate(&r.before);
            r.canResult = driver->canSampleRate(o.rate);
            r.setResult = driver->setSampleRate(o.rate);
            driver->getSampleRate(&r.after);
            r.resetRequested = messages.resetRequests.load() > 0;
            PrintRateSwitch(out, r);
            // The refusal counts as a failure only when a device is present.
            if (present && r.canResult == ASE_OK && r.setResult != ASE_OK)
                host.failures.push_back(std::string("setSampleRate refused a frequency canSampleRate accepted: ") +
                                        ResultName(r.setResult));
        }
        if (o.stream && !present)
            std::fprintf(out, "No device: nothing to stream.\n");
        // driver is still set only when no streaming happened. With streaming, Run already called
        // controlPanel on its first session.
        if (o.controlPanel && driver != nullptr) {
            host.controlPanelResult = driver->controlPanel();
            std::fprintf(out, "controlPanel returned %s\n", ResultName(host.controlPanelResult));
        }
        if (o.controlPanel) {
            json.String("control_panel", ResultName(host.controlPanelResult));
            if (host.controlPanelResult != ASE_OK)
                host.failures.push_back(std::string("controlPanel returned ") + ResultName(host.controlPanelResult));
        }
        // The summary line is printed only when at least one counter is above zero.
        if (messages.resetRequests.load() + messages.resyncRequests.load() + messages.latencyChanges.load() +
                messages.bufferSizeChanges.load() + messages.sampleRateChanges.load() + messages.otherSelectors.load() >
            0)
            std::fprintf(out, "Host messages: %d reset request(s), %d resync, %d latency change(s), "
                              "%d buffer size change(s), %d sample rate change(s), %d other\n",
                         messages.resetRequests.load(), messages.resyncRequests.load(), messages.latencyChanges.load(),
                         messages.bufferSizeChanges.load(), messages.sampleRateChanges.load(),
                         messages.otherSelectors.load());

        json.Int("device_losses", host.deviceLosses);
        json.Int("device_returns", host.deviceReturns);
        json.BeginArray("streams");
        for (const SessionReport& s : host.sessions)
            JsonSession(json, s);
        json.EndArray();
        JsonRateSwitch(json, host.rateSwitch);
        json.BeginObject("host_messages");
        json.Int("reset_requests", messages.resetRequests.load());
        json.Int("resync_requests", messages.resyncRequests.load());
        json.Int("latency_changes", messages.latencyChanges.load());
        json.Int("buffer_size_changes", messages.bufferSizeChanges.load());
        json.Int("sample_rate_changes", messages.sampleRateChanges.load());
        json.Int("other_selectors", messages.otherSelectors.load());
        json.EndObject();

        // An object is left here only on the no-stream or no-device paths; Run released the
        // others.
        if (driver != nullptr) {
            const ULONG left = driver->Release();
            if (left != 0)
                host.failures.push_back("the driver object's last Release returned " + std::to_string(left));
        }
        // A negative value skips the unload check.
        const long unload = loader.CanUnloadNow();
        if (unload >= 0) {
            json.Bool("can_unload_now", unload == S_OK);
            if (unload != S_OK)
                host.failures.push_back("DllCanUnloadNow does not allow unloading after every object was released");
        }
        // Failures the loader reported come before those the Host collected.
        failures.insert(failures.end(), host.failures.begin(), host.failures.end());
    }

    json.BeginArray("notes");
    for (const std::string& n : notes)
        json.String(nullptr, n);
    json.EndArray();
    json.Bool("passed", failures.empty());
    json.BeginArray("failures");
    for (const std::string& f : failures)
        json.String(nullptr, f);
    json.EndArray();
    json.EndObject();

    for (const std::string& n : notes)
        std::fprintf(out, "NOTE: %s\n", n.c_str());
    for (const std::string& f : failures)
        std::fprintf(out, "FAILED: %s\n", f.c_str());
    std::fprintf(out, "Result: %s\n", failures.empty() ? "PASS" : "FAIL");
    // The JSON document is printed last and only with --json, after the text has gone to standard
    // error.
    if (o.json)
        std::printf("%s\n", json.Text().c_str());
    // Called after every driver object has been released.
    loader.Close();
    // Exit status 2 comes only from ParseOptions, before any driver is loaded.
    return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace asiohost

// Defined outside the anonymous namespace, so the entry point has external linkage and only
// delegates to asiohost::Main.
int main(int argc, char** argv)
{
    return asiohost::Main(argc, argv);
}
