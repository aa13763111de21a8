// Every kernel request of a host session refused in turn, on every occasion it is sent:
// construction, the queries, createBuffers, start with two periods and stop, a frequency
// change, disposeBuffers and the release. For each the outcome the driver promises (the
// default it uses, or how the host call fails), nothing leaked, and the object releasable.
#include "asio.h"
#include "driver_host.h"
#include "nxkd_sim.h"
#include "sim_log.h"
#include "test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// The steps of one session in the order Session runs them; Count is no step but the loop bound, so
// a new step goes before it and needs a matching entry in kStepNames.
enum class Step { Construct, Queries, CreateBuffers, Stream, SetSampleRate, Dispose, Release, Count };
// Indexed by the Step value, so its order must match the enum: seven names for the seven steps
// before Count.
const char* const kStepNames[] = {"construct", "queries", "createBuffers", "start/periods/stop",
                                  "setSampleRate", "disposeBuffers", "Release"};
constexpr int kSteps = static_cast<int>(Step::Count);
// The frequency the SetSampleRate step asks for; a refused change must leave 48000 Hz, so the two
// values tell a change from none.
constexpr double kNewRate = 96000.0;

// What a host sees of the session.
struct Outcome {
    // Fields a session never reaches keep these defaults: if CreateDriver returns null, device
    // stays false and released stays 1, which the test's check for 0 then catches.
    bool device = false;
    double initialRate = 0;
    LONG inputs = -1, outputs = -1;
    // Stays -1 when getChannelInfo fails, since the type is copied only on ASE_OK.
    ASIOSampleType type = -1;
    ASIOError bufferSizeResult = ASE_OK;
    LONG preferred = -1;
    LONG inLatency = -1, outLatency = -1;
    ASIOError canRate = ASE_OK;
    ASIOError create = ASE_OK;
    // Equals create unless the first createBuffers failed and a second one was tried.
    ASIOError retryCreate = ASE_OK;
    ASIOError start = ASE_OK;
    // Buffer switches the host saw before stop; a clean session has 3, one inside start and one
    // for each of the two advanced periods.
    int switches = 0;
    ASIOError stop = ASE_OK;
    ASIOError rate = ASE_OK;
    double rateAfter = 0;
    ASIOError dispose = ASE_OK;
    ULONG released = 1;
};

// Counts the requests of the session at the device I/O seam; the one whose number is
// `failAt` is refused by the simulated kernel driver (which still completes a refused
// release of the mapping, as the driver waits for that without limit).
struct RequestCounter {
    std::atomic<int> seen{0};
    std::atomic<int> failAt{0};
    std::atomic<bool> failed{false};

    // Runs for each device request of the session; seen counts from 1, so failAt 0 matches nothing
    // and gives the clean session, while failAt 4 refuses the fourth request, whatever its code.
    static void Observe(DWORD code, void* context)
    {
        RequestCounter* self = static_cast<RequestCounter*>(context);
        if (++self->seen == self->failAt.load()) {
            Sim().FailRequest(code, 1, 1);
            // Read by the Stream step's waits, which end early after a refusal, and by the test,
            // which checks the refusal happened.
            self->failed = true;
        }
    }
};

// One request of a clean session: the step that sent it, how many of that code the step had sent
// including it, and its place in the whole session, which a later session uses as failAt.
struct Occasion {
    Step step;
    DWORD code;
    int occurrence;  // of that code within the step, from 1
    int number;      // of the request in the whole session, from 1
};

class RequestFaults : public ::testing::Test {
protected:
    // The observer gets this fixture's counter as context, so every session's requests pass
    // through Observe.
    void SetUp() override
    {
        Sim().Reset();
        platform_test::SetDeviceRequestObserver(&RequestCounter::Observe, &counter);
    }
    void TearDown() override
    {
        // Removed before the reset, so no request after the test reaches the counter.
        platform_test::SetDeviceRequestObserver(nullptr, nullptr);
        Sim().Reset();
    }

    static nxsim::DeviceConfig Device(LONG latencyLevel)
    {
        nxsim::DeviceConfig config;
        // With a manual clock periods advance only on Sim().Advance, so the Stream step can count
        // switches exactly.
        config.clock = nxsim::Clock::Manual;
        config.latencyLevel = latencyLevel;  // not the driver's default (5) unless asked
        // The device's own figures, 10 in and 20 out, which the Queries expectations subtract or
        // expect alone.
        config.inputLatency = 10;
        config.outputLatency = 20;
        return config;
    }

    // One session; with `occasions` the requests of a clean run are recorded per step.
    Outcome Session(int failAt, LONG latencyLevel = 3, std::vector<Occasion>* occasions = nullptr)
    {
        // Each session starts from a fresh simulation and counter, so request numbers count from 1
        // and a replay with a clean run's number refuses the same request, as long as the driver
        // sends the same requests in the same order.
        Sim().Reset();
        Sim().AddDevice(1, Device(latencyLevel));
        counter.seen = 0;
        counter.failed = false;
        counter.failAt = failAt;
        Outcome out;
        TestHost host;
        IASIO* driver = nullptr;
        // Two inputs and two outputs, channels 0 and 1 each; with 0 channels reported,
        // createBuffers for these four must fail.
        std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        auto create = [&] { return driver->createBuffers(infos.data(), 4, 256, host.Callbacks()); };
        for (int s = 0; s < kSteps; ++s) {
            const Step step = static_cast<Step>(s);
            // Requests logged before the step, so the later ones are attributed to this step.
            const size_t logBefore = Requests().size();
            switch (step) {
            case Step::Construct: {
                driver = library.CreateDriver();
                // Nothing else can run without a driver object; out keeps its defaults, released 1
                // among them.
                if (driver == nullptr)
                    return out;
                out.device = driver->init(nullptr) == ASIOTrue;
                driver->getSampleRate(&out.initialRate);
                break;
            }
            case Step::Queries: {
                driver->getChannels(&out.inputs, &out.outputs);
                ASIOChannelInfo info{};
                info.channel = 0;
                info.isInput = ASIOTrue;
                if (driver->getChannelInfo(&info) == ASE_OK)
                    out.type = info.type;
                LONG minimum = -1, maximum = -1, granularity = -1;
                out.bufferSizeResult = driver->getBufferSize(&minimum, &maximum, &out.preferred, &granularity);
                driver->getLatencies(&out.inLatency, &out.outLatency);
                out.canRate = driver->canSampleRate(48000.0);
                break;
            }
            case Step::CreateBuffers:
                out.create = create();
                out.retryCreate = out.create;
                // A second createBuffers is tried only when disposeBuffers answers ASE_InvalidMode
                // and no block is mapped, so the retry shows a failed call left nothing behind.
                if (out.create != ASE_OK && driver->disposeBuffers() == ASE_InvalidMode && !Sim().IsMapped(1))
                    out.retryCreate = create();
                break;
            case Step::Stream:
                out.start = driver->start();
                if (out.start == ASE_OK) {
                    // Two periods one at a time: a refused position request ends its run
                    // without a switch, and the next run catches up.
                    const size_t positions = Requests(IOCTL_NXKD_GET_STREAM_POSITION).size();
                    // Waiting for this period's position request first keeps the two periods in
                    // separate handler runs.
                    Sim().Advance(1, 1);
                    WaitFor([&] { return Requests(IOCTL_NXKD_GET_STREAM_POSITION).size() > positions; });
                    // Two switches means the first period was switched; a refusal ends the wait,
                    // as that period may not switch before the next signal.
                    WaitFor([&] { return host.BufferSwitchCount() >= 2 || counter.failed.load(); });
                    Sim().Advance(1, 1);
                    // Until both periods are switched, or this run's position request was refused.
                    WaitFor([&] {
                        const auto asked = Requests(IOCTL_NXKD_GET_STREAM_POSITION);
                        // Two position requests since the first Advance means the run after the
                        // second Advance has asked; if its answer was refused no third switch will
                        // come.
                        const bool refusedLast = asked.size() >= positions + 2 && !asked.back().ok;
                        return host.BufferSwitchCount() >= 3 || refusedLast;
                    });
                }
                // WaitFor results are ignored; a timeout shows as a switch count that differs from
                // what ExpectOutcome wants.
                out.switches = host.BufferSwitchCount();
                out.stop = driver->stop();
                break;
            case Step::SetSampleRate: {
                out.rate = driver->setSampleRate(kNewRate);
                ASIOSampleRate rate = 0;
                driver->getSampleRate(&rate);
                out.rateAfter = rate;
                break;
            }
            case Step::Dispose:
                out.dispose = driver->disposeBuffers();
                break;
            case Step::Release:
                out.released = driver->Release();
                break;
            case Step::Count:
                break;
            }
            if (occasions != nullptr) {
                const std::vector<nxsim::LogEntry> all = Requests();
                std::map<DWORD, int> seenInStep;
                // occurrence counts per code within this step only, so Queries' second
                // GET_BUFFER_SIZE_INFO is #2 whatever earlier steps sent; number is the request's
                // place in the whole session log.
                for (size_t i = logBefore; i < all.size(); ++i)
                    occasions->push_back({step, all[i].code, ++seenInStep[all[i].code], static_cast<int>(i) + 1});
            }
        }
        return out;
    }

    DriverLibrary library;
    RequestCounter counter;
};

// The refused session started, switched as often as the clean one (3), stopped, changed to
// kNewRate and disposed without error.
bool SameStream(const Outcome& out, const Outcome& clean)
{
    return out.create == ASE_OK && out.start == ASE_OK && out.switches == clean.switches && out.stop == ASE_OK &&
           out.rate == ASE_OK && out.rateAfter == kNewRate && out.dispose == ASE_OK;
}

// The outcome the driver promises for a refusal of `o`; `seen` says it in words.
void ExpectOutcome(const Occasion& o, const Outcome& out, const Outcome& clean, const Outcome& level5, std::string* seen)
{
    // Matches the refused occasion by code and by its occurrence within the step, 1 when not
    // given.
    auto is = [&](DWORD code, int occurrence = 1) { return o.code == code && o.occurrence == occurrence; };
    switch (o.step) {
    case Step::Construct:
        // Refusing any of these, or the first settings read, leaves no device: init fails and
        // createBuffers answers ASE_NotPresent.
        if (is(IOCTL_NXKD_GET_DEVICE_READY) || is(IOCTL_NXKD_REGISTER_EVENTS) || is(IOCTL_NXKD_GET_DEVICE_INFO) ||
            is(IOCTL_NXKD_GET_SETTINGS, 1)) {
            EXPECT_FALSE(out.device);
            EXPECT_EQ(out.create, ASE_NotPresent);
            *seen = "no device: init ASIOFalse, every device operation ASE_NotPresent";
        } else if (is(IOCTL_NXKD_GET_SAMPLE_RATE)) {
            EXPECT_EQ(out.initialRate, 44100.0);
            EXPECT_TRUE(SameStream(out, clean));
            *seen = "44100 Hz assumed; streams";
        } else if (is(IOCTL_NXKD_GET_SAMPLE_SIZE)) {
            EXPECT_EQ(out.type, ASIOSTInt16LSB);
            *seen = "2 bytes per sample assumed (ASIOSTInt16LSB)";
        } else if (is(IOCTL_NXKD_GET_STREAM_LAYOUT)) {
            EXPECT_EQ(out.inputs, 0);
            EXPECT_EQ(out.outputs, 0);
            EXPECT_EQ(out.create, ASE_InvalidParameter);
            *seen = "0 channels: createBuffers for 4 channels ASE_InvalidParameter";
        } else if (is(IOCTL_NXKD_GET_SETTINGS, 2)) {
            // The default settings copy gives the level-5 session's figures; the test asserts the
            // two sessions' output latencies differ, so this cannot pass by chance.
            EXPECT_EQ(out.outLatency, level5.outLatency);
            EXPECT_TRUE(SameStream(out, clean));
            *seen = "default settings (latency level 5) until createBuffers reads them again; streams";
        } else if (is(IOCTL_NXKD_ASIO_SET_SAMPLE_RATE) || is(IOCTL_NXKD_SET_ASIO_STATUS) ||
                   is(IOCTL_NXKD_SET_INPUT_OPTION)) {
            EXPECT_TRUE(out.device);
            EXPECT_TRUE(SameStream(out, clean));
            *seen = "ignored; streams";
        } else {
            ADD_FAILURE() << "no expectation";
        }
        break;
    case Step::Queries:
        if (is(IOCTL_NXKD_GET_BUFFER_SIZE_INFO, 1)) {
            EXPECT_EQ(out.bufferSizeResult, ASE_NotPresent);
            EXPECT_EQ(out.preferred, 0);
            *seen = "getBufferSize ASE_NotPresent, all four 0";
        } else if (is(IOCTL_NXKD_GET_LATENCY_INFO)) {
            // The clean figures less the device's own 10 and 20, so getLatencies adds those to
            // what it derives from the buffer size.
            EXPECT_EQ(out.inLatency, clean.inLatency - 10);
            EXPECT_EQ(out.outLatency, clean.outLatency - 20);
            *seen = "getLatencies without the device's own figures (0)";
        } else if (is(IOCTL_NXKD_GET_BUFFER_SIZE_INFO, 2)) {
            // With buffer size 0 nothing is derived, leaving only the device's 10 and 20.
            EXPECT_EQ(out.inLatency, 10);
            EXPECT_EQ(out.outLatency, 20);
            *seen = "getLatencies with buffer size 0: the device's figures only";
        } else if (is(IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE)) {
            EXPECT_EQ(out.canRate, ASE_NoClock);
            *seen = "canSampleRate ASE_NoClock";
        } else {
            ADD_FAILURE() << "no expectation";
        }
        // Every Queries refusal except the first buffer size read must still leave the later steps
        // streaming as in the clean run.
        if (o.code != IOCTL_NXKD_GET_BUFFER_SIZE_INFO || o.occurrence != 1) {
            EXPECT_TRUE(SameStream(out, clean));
        }
        break;
    case Step::CreateBuffers:
        if (is(IOCTL_NXKD_GET_BUFFER_SIZE_INFO, 1)) {
            EXPECT_EQ(out.create, ASE_NotPresent);
            *seen = "createBuffers ASE_NotPresent; a second one streams";
        } else if (is(IOCTL_NXKD_GET_BUFFER_SIZE_INFO, 2) || is(IOCTL_NXKD_MAP_BUFFER)) {
            EXPECT_EQ(out.create, ASE_NoMemory);
            *seen = "createBuffers ASE_NoMemory, nothing kept; a second one streams";
        } else if (is(IOCTL_NXKD_GET_SETTINGS, 1) || is(IOCTL_NXKD_GET_SETTINGS, 2)) {
            EXPECT_EQ(out.create, ASE_OK);
            *seen = "ignored (the settings copy stays); streams";
        } else {
            ADD_FAILURE() << "no expectation";
        }
        // Whatever was refused, the first call or the retry succeeds and the session then streams
        // normally.
        EXPECT_EQ(out.retryCreate, ASE_OK);
        EXPECT_EQ(out.start, ASE_OK);
        EXPECT_EQ(out.switches, clean.switches);
        EXPECT_EQ(out.dispose, ASE_OK);
        break;
    case Step::Stream:
        // Either of the step's two start requests, refused, makes start fail after its first
        // switch.
        if (is(IOCTL_NXKD_START_STREAM, 1) || is(IOCTL_NXKD_START_STREAM, 2)) {
            EXPECT_EQ(out.start, ASE_NotPresent);
            EXPECT_EQ(out.switches, 1);  // the first switch inside start
            *seen = "start ASE_NotPresent after its first switch, devices stopped";
        } else if (is(IOCTL_NXKD_GET_STREAM_POSITION, 1)) {
            EXPECT_EQ(out.start, ASE_OK);
            EXPECT_EQ(out.switches, clean.switches);
            *seen = "that handler run ends without a switch; the next one catches up";
        } else if (is(IOCTL_NXKD_GET_STREAM_POSITION, 2)) {
            EXPECT_EQ(out.start, ASE_OK);
            // The second period's refused position request loses one switch, as stop comes before
            // another signal: 3 becomes 2.
            EXPECT_EQ(out.switches, clean.switches - 1);
            *seen = "that handler run ends without a switch (the period waits for the next signal)";
        } else if (is(IOCTL_NXKD_STOP_STREAM, 1) || is(IOCTL_NXKD_STOP_STREAM, 2)) {
            EXPECT_EQ(out.stop, ASE_OK);
            EXPECT_EQ(out.switches, clean.switches);
            *seen = "ignored: stop ASE_OK";
        } else {
            ADD_FAILURE() << "no expectation";
        }
        EXPECT_EQ(out.dispose, ASE_OK);
        break;
    case Step::SetSampleRate:
        if (is(IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE, 1) || is(IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE, 2) ||
            is(IOCTL_NXKD_ASIO_SET_SAMPLE_RATE, 1)) {
            EXPECT_EQ(out.rate, ASE_NoClock);
            // The session's frequency before the change, 48000 Hz, stays.
            EXPECT_EQ(out.rateAfter, 48000.0);
            *seen = "setSampleRate ASE_NoClock, frequency unchanged";
        } else if (is(IOCTL_NXKD_GET_KX_RUNNING) || is(IOCTL_NXKD_ASIO_SET_SAMPLE_RATE, 2) ||
                   is(IOCTL_NXKD_SET_ASIO_STATUS)) {
            EXPECT_EQ(out.rate, ASE_OK);
            EXPECT_EQ(out.rateAfter, kNewRate);
            *seen = "ignored: setSampleRate ASE_OK";
        } else if (is(IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE)) {
            EXPECT_EQ(out.rate, ASE_OK);
            EXPECT_EQ(out.rateAfter, kNewRate);
            *seen = "counted as 44100 Hz: polled again, setSampleRate ASE_OK";
        } else if (is(IOCTL_NXKD_ASIO_GET_SAMPLE_RATE)) {
            EXPECT_EQ(out.rate, ASE_OK);
            EXPECT_EQ(out.rateAfter, 44100.0);
            *seen = "44100 Hz assumed as the new frequency";
        } else {
            ADD_FAILURE() << "no expectation";
        }
        EXPECT_EQ(out.dispose, ASE_OK);
        break;
    case Step::Dispose:
        if (is(IOCTL_NXKD_STOP_STREAM, 1) || is(IOCTL_NXKD_STOP_STREAM, 2) || is(IOCTL_NXKD_RELEASE_BUFFER)) {
            EXPECT_EQ(out.dispose, ASE_OK);
            *seen = "ignored: disposeBuffers ASE_OK";
        } else {
            ADD_FAILURE() << "no expectation";
        }
        break;
    case Step::Release:
        if (is(IOCTL_NXKD_UNREGISTER_EVENTS)) {
            *seen = "ignored: the handle is closed";
        } else {
            ADD_FAILURE() << "no expectation";
        }
        break;
    case Step::Count:
        break;
    }
}

TEST_F(RequestFaults, EveryRequestRefusedOnEveryOccasion)
{
    // Counted before any session, so a handle or thread left by any refused session shows against
    // them.
    const int handlesBefore = platform_test::LiveHandleCount();
    const int threadsBefore = platform_test::LiveThreadCount();
    std::vector<Occasion> occasions;
    // failAt 0 refuses nothing; the clean session gives the expected outcomes and lists every
    // occasion to refuse.
    const Outcome clean = Session(0, 3, &occasions);
    ASSERT_TRUE(clean.device);
    ASSERT_EQ(clean.create, ASE_OK);
    ASSERT_EQ(clean.switches, 3);
    ASSERT_EQ(clean.rate, ASE_OK);
    ASSERT_EQ(clean.released, 0u);
    // The same session at level 5, the driver's default, gives the figures a refused second
    // settings read must fall back to.
    const Outcome level5 = Session(0, 5);
    ASSERT_NE(level5.outLatency, clean.outLatency);
    // A lower bound that catches a clean session ending early with too few occasions recorded.
    ASSERT_GE(occasions.size(), 35u);

    for (const Occasion& o : occasions) {
        char name[128];
        std::snprintf(name, sizeof(name), "%s 0x%06X #%d", kStepNames[static_cast<int>(o.step)],
                      static_cast<unsigned>(o.code), o.occurrence);
        SCOPED_TRACE(name);
        // Replays the session refusing the request numbered o.number, at latency level 3 as in the
        // clean run.
        const Outcome out = Session(o.number);
        // Shows the replay reached that request number, so the refusal did happen.
        EXPECT_TRUE(counter.failed.load());
        std::string seen;
        ExpectOutcome(o, out, clean, level5, &seen);
        EXPECT_EQ(out.released, 0u);
        // The thread count is waited for while the handle count is checked at once.
        EXPECT_TRUE(WaitFor([&] { return platform_test::LiveThreadCount() == threadsBefore; }));
        EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
        EXPECT_EQ(Sim().OpenHandles(1), 0);
        EXPECT_FALSE(Sim().IsMapped(1));
        // S_OK means no object of the session still keeps the library loaded.
        EXPECT_EQ(library.CanUnloadNow(), S_OK);
        // One table row per occasion: step, code, occurrence and the outcome in words.
        std::printf("| %s | 0x%06X | %d | %s |\n", kStepNames[static_cast<int>(o.step)], static_cast<unsigned>(o.code),
                    o.occurrence, seen.c_str());
    }
}

}  // namespace
