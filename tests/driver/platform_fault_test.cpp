// The platform refusing what the driver asks of it (an event, the worker thread, global
// memory, a device open, the allocation of a driver object or factory), each call in turn
// on every occasion of a host session: the outcome the driver promises for it, nothing
// leaked, and the object still releasable.
#include "allocation_faults.h"
#include "asio.h"
#include "driver_host.h"
#include "nxkd_sim.h"
#include "sim_log.h"
#include "test_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform_test::PlatformCall;

const PlatformCall kCalls[] = {PlatformCall::CreateEvent, PlatformCall::CreateThread, PlatformCall::GlobalAlloc,
                               PlatformCall::GlobalLock,  PlatformCall::CreateFileA,  PlatformCall::CreateFileW};

// The steps of the session; a fault is armed at the start of one of them.
enum class Step { Construct, CreateBuffers, Start, SetSampleRate, Dispose, Release, Count };
const char* const kStepNames[] = {"construct", "createBuffers", "start", "setSampleRate", "disposeBuffers", "Release"};
constexpr int kSteps = static_cast<int>(Step::Count);

struct Outcome {
    bool device = false;
    std::string errorMessage;
    int opensTried = 0;  // device opens that reached the simulator during construction
    ASIOError create = ASE_OK;
    ASIOError retryCreate = ASE_OK;  // a second createBuffers when the first was refused
    ASIOError start = ASE_OK;
    int switches = 0;
    ASIOError rate = ASE_OK;
    double rateAfter = 0;
    ASIOError dispose = ASE_OK;
    ULONG released = 1;
};

nxsim::DeviceConfig ManualDevice()
{
    nxsim::DeviceConfig config;
    config.clock = nxsim::Clock::Manual;
    config.completeMapAtOnce = false;
    return config;
}

int OpensInLog()
{
    int opens = 0;
    for (const nxsim::LogEntry& entry : Sim().Log())
        opens += entry.kind == nxsim::LogEntry::Open ? 1 : 0;
    return opens;
}

class PlatformFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        Sim().Reset();
        platform_test::ClearPlatformFaults();
    }
    void TearDown() override
    {
        platform_test::ClearPlatformFaults();
        Sim().Reset();
    }

    // One session; when `counts` is given it receives the calls of each kind made in each step.
    Outcome Session(Step faultStep, PlatformCall call, int n, std::vector<std::vector<int>>* counts = nullptr)
    {
        Sim().Reset();
        Sim().AddDevice(1, ManualDevice());
        Outcome out;
        TestHost host;
        IASIO* driver = nullptr;
        std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        auto create = [&] { return driver->createBuffers(infos.data(), 4, 256, host.Callbacks()); };
        for (int s = 0; s < kSteps; ++s) {
            const Step step = static_cast<Step>(s);
            platform_test::ClearPlatformFaults();
            if (step == faultStep)
                platform_test::FailNthCall(call, n);
            switch (step) {
            case Step::Construct: {
                driver = library.CreateDriver();
                if (driver == nullptr)
                    return out;
                out.device = driver->init(nullptr) == ASIOTrue;
                char message[124];
                driver->getErrorMessage(message);
                out.errorMessage = message;
                out.opensTried = OpensInLog();
                break;
            }
            case Step::CreateBuffers:
                out.create = create();
                if (out.create != ASE_OK) {
                    // Nothing is left of the refused request; a second one works.
                    out.retryCreate = driver->disposeBuffers() == ASE_InvalidMode && !Sim().IsMapped(1) ? create()
                                                                                                     : ASE_HWMalfunction;
                }
                break;
            case Step::Start:
                out.start = driver->start();
                if (out.start == ASE_OK) {
                    Sim().Advance(1, 2);
                    Sim().WaitCaughtUp(1, 5000);
                    WaitFor([&] { return host.BufferSwitchCount() >= 3; });
                }
                out.switches = host.BufferSwitchCount();
                driver->stop();
                break;
            case Step::SetSampleRate: {
                out.rate = driver->setSampleRate(44100.0);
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
            if (counts != nullptr) {
                std::vector<int> row;
                for (PlatformCall kind : kCalls)
                    row.push_back(platform_test::PlatformCallCount(kind));
                counts->push_back(row);
            }
        }
        platform_test::ClearPlatformFaults();
        return out;
    }

    void ExpectNothingLeft(int handlesBefore, int threadsBefore)
    {
        EXPECT_TRUE(WaitFor([&] { return platform_test::LiveThreadCount() == threadsBefore; }));
        EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
        EXPECT_EQ(Sim().OpenHandles(1), 0);
        EXPECT_FALSE(Sim().IsMapped(1));
        EXPECT_EQ(library.CanUnloadNow(), S_OK);
    }

    DriverLibrary library;
};

// The whole matrix: a clean session counts the calls of each kind per step, then every one
// of them fails in turn. Printed as the table of the results file.
TEST_F(PlatformFaults, EveryPlatformCallRefusedInTurn)
{
    const int handlesBefore = platform_test::LiveHandleCount();
    const int threadsBefore = platform_test::LiveThreadCount();
    std::vector<std::vector<int>> counts;
    const Outcome clean = Session(Step::Count, PlatformCall::CreateEvent, 0, &counts);
    ASSERT_TRUE(clean.device);
    ASSERT_EQ(clean.create, ASE_OK);
    ASSERT_EQ(clean.start, ASE_OK);
    ASSERT_GE(clean.switches, 3);
    ASSERT_EQ(clean.rate, ASE_OK);
    ASSERT_EQ(clean.dispose, ASE_OK);
    ASSERT_EQ(clean.released, 0u);
    ExpectNothingLeft(handlesBefore, threadsBefore);
    // What the session asks of the platform (a change here changes the matrix).
    ASSERT_EQ(counts[static_cast<int>(Step::Construct)][0], 13);     // 10 device events, stop, user, handshake
    ASSERT_EQ(counts[static_cast<int>(Step::CreateBuffers)][2], 2);  // audio and transfer block
    ASSERT_EQ(counts[static_cast<int>(Step::CreateBuffers)][0], 1);  // the mapping's event

    int cases = 0;
    for (int s = 0; s < kSteps; ++s) {
        for (size_t k = 0; k < std::size(kCalls); ++k) {
            for (int n = 1; n <= counts[static_cast<size_t>(s)][k]; ++n) {
                const Step step = static_cast<Step>(s);
                const PlatformCall call = kCalls[k];
                const std::string name =
                    std::string(kStepNames[s]) + " " + platform_test::PlatformCallName(call) + " #" + std::to_string(n);
                SCOPED_TRACE(name);
                const Outcome out = Session(step, call, n);
                ++cases;
                std::string seen;
                if (step == Step::Construct) {
                    // No device; the event and thread failures come before any device is opened.
                    EXPECT_FALSE(out.device);
                    EXPECT_EQ(out.errorMessage, "Can not found a device. Please connect the device.");
                    if (call == PlatformCall::CreateEvent || call == PlatformCall::CreateThread) {
                        EXPECT_EQ(out.opensTried, 0);
                    }
                    EXPECT_EQ(out.create, ASE_NotPresent);
                    seen = "no device (init ASIOFalse, error message)";
                } else if (step == Step::CreateBuffers) {
                    EXPECT_EQ(out.create, ASE_NoMemory);
                    EXPECT_EQ(out.retryCreate, ASE_OK);
                    EXPECT_EQ(out.start, ASE_OK);
                    EXPECT_GE(out.switches, 3);
                    EXPECT_EQ(out.dispose, ASE_OK);
                    seen = "createBuffers ASE_NoMemory, nothing kept; a second createBuffers streams";
                } else if (step == Step::SetSampleRate && call == PlatformCall::CreateFileA) {
                    // The Kx check's handle could not be opened: the check is skipped.
                    EXPECT_EQ(out.rate, ASE_OK);
                    EXPECT_EQ(out.rateAfter, 44100.0);
                    seen = "setSampleRate ASE_OK (Kx check skipped)";
                } else {
                    ADD_FAILURE() << "no expectation for this occasion";
                }
                EXPECT_EQ(out.released, 0u);
                ExpectNothingLeft(handlesBefore, threadsBefore);
                std::printf("| %s | %s | %d | %s |\n", kStepNames[s], platform_test::PlatformCallName(call), n,
                            seen.c_str());
            }
        }
    }
    EXPECT_GE(cases, 19);
}

// The class factory and the driver object cannot be allocated.
TEST_F(PlatformFaults, AllocationFailuresGiveOutOfMemory)
{
    Sim().AddDevice(1, ManualDevice());
    const int handlesBefore = platform_test::LiveHandleCount();
    IClassFactory* factory = reinterpret_cast<IClassFactory*>(0x1);
    allocation_faults::FailNextNothrowNew();
    EXPECT_EQ(library.GetClassObject(CLSID_Brixen, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              E_OUTOFMEMORY);
    EXPECT_EQ(factory, nullptr);

    ASSERT_EQ(library.GetClassObject(CLSID_Brixen, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    void* object = reinterpret_cast<void*>(0x1);
    allocation_faults::FailNextNothrowNew();
    EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_Brixen, &object), E_OUTOFMEMORY);
    EXPECT_EQ(OpensInLog(), 0);
    EXPECT_EQ(library.CanUnloadNow(), S_OK);
    // The factory still makes a working driver afterwards.
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_Brixen, &object), S_OK);
    IASIO* driver = static_cast<IASIO*>(object);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
    EXPECT_EQ(library.CanUnloadNow(), S_OK);
}

}  // namespace
