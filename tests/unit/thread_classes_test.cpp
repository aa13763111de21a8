// The driver's thread classes on their own: the start handshake, a second StartThread,
// the stop and user events, and the failure paths when the platform refuses an event or
// the thread (through the platform layer's fault hooks).
#include "asio_thread.h"
#include "test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using platform_test::PlatformCall;

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A CUsrThread running the base two-event loop, with its handlers counted.
class ProbeThread : public CUsrThread {
public:
    bool OnStopEvent() override
    {
        ++stops;
        return endOnStop.load();
    }
    bool OnUserEvent() override
    {
        ++userEvents;
        return true;
    }
    HANDLE ThreadHandle() const { return threadHandle; }
    HANDLE Handshake() const { return startHandshake; }
    HANDLE StopEvent() const { return stopEvent; }
    HANDLE UserEvent() const { return userEvent; }

    std::atomic<int> stops{0};
    std::atomic<int> userEvents{0};
    std::atomic<bool> endOnStop{true};
};

// CAsioTh with its protected events exposed.
class ProbeAsioThread : public CAsioTh {
public:
    HANDLE ThreadHandle() const { return threadHandle; }
    HANDLE StopEvent() const { return stopEvent; }
    HANDLE UserEvent() const { return userEvent; }
};

DWORD ExitCode(HANDLE thread)
{
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

class ThreadClasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform_test::ClearPlatformFaults();
        handlesBefore = platform_test::LiveHandleCount();
        threadsBefore = platform_test::LiveThreadCount();
    }
    void TearDown() override { platform_test::ClearPlatformFaults(); }

    int handlesBefore = 0;
    int threadsBefore = 0;
};

TEST_F(ThreadClasses, StartThreadRunsOneThreadAndASecondCallAddsNone)
{
    {
        ProbeThread thread;
        ASSERT_TRUE(thread.StartThread());
        // The handshake event lived only while StartThread waited for the new thread.
        EXPECT_EQ(thread.Handshake(), nullptr);
        EXPECT_EQ(platform_test::PlatformCallCount(PlatformCall::CreateEvent), 3);
        EXPECT_EQ(platform_test::LiveThreadCount(), threadsBefore + 1);
        const HANDLE first = thread.ThreadHandle();
        ASSERT_NE(first, nullptr);

        EXPECT_TRUE(thread.StartThread());
        EXPECT_EQ(thread.ThreadHandle(), first);
        EXPECT_EQ(platform_test::PlatformCallCount(PlatformCall::CreateEvent), 3);
        EXPECT_EQ(platform_test::PlatformCallCount(PlatformCall::CreateThread), 1);
        EXPECT_EQ(platform_test::LiveThreadCount(), threadsBefore + 1);

        // The user event reaches OnUserEvent and the loop goes on; a stop that OnStopEvent
        // declines goes on too; an accepted one ends Run with exit code 1.
        SetEvent(thread.UserEvent());
        ASSERT_TRUE(WaitUntil([&] { return thread.userEvents.load() == 1; }));
        thread.endOnStop = false;
        SetEvent(thread.StopEvent());
        ASSERT_TRUE(WaitUntil([&] { return thread.stops.load() == 1; }));
        EXPECT_EQ(WaitForSingleObject(first, 50), static_cast<DWORD>(WAIT_TIMEOUT));
        thread.endOnStop = true;
        SetEvent(thread.StopEvent());
        ASSERT_EQ(WaitForSingleObject(first, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCode(first), 1u);
        EXPECT_EQ(thread.stops.load(), 2);
        EXPECT_EQ(thread.userEvents.load(), 1);
    }
    // The destructor closes the handles of a thread that has ended.
    EXPECT_TRUE(WaitUntil([&] { return platform_test::LiveThreadCount() == threadsBefore; }));
    EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
}

TEST_F(ThreadClasses, AsioThreadIgnoresItsUserEventAndEndsWithCodeOneOnStop)
{
    ProbeAsioThread thread;
    ASSERT_TRUE(thread.Start());
    const HANDLE handle = thread.ThreadHandle();
    ASSERT_NE(handle, nullptr);
    // Without an owner the device events would do nothing either; the user event does
    // nothing at all, and the thread keeps waiting.
    SetEvent(thread.UserEvent());
    EXPECT_EQ(WaitForSingleObject(handle, 50), static_cast<DWORD>(WAIT_TIMEOUT));

    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    thread.Stop();
    EXPECT_EQ(thread.ThreadHandle(), nullptr);
    EXPECT_EQ(thread.StopEvent(), nullptr);
    ASSERT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(copy), 1u);
    CloseHandle(copy);
    EXPECT_TRUE(WaitUntil([&] { return platform_test::LiveThreadCount() == threadsBefore; }));
    EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
}

// Every event CAsioTh::Start creates (ten device events, the stop and user events, the
// handshake) and the thread itself refused in turn: Start fails, no thread is left
// running and every handle it made is closed again before it returns.
TEST_F(ThreadClasses, AsioThreadStartCleansUpWhenThePlatformRefuses)
{
    {
        ProbeAsioThread counted;
        ASSERT_TRUE(counted.Start());
        counted.Stop();
    }
    const int events = platform_test::PlatformCallCount(PlatformCall::CreateEvent);
    EXPECT_EQ(events, 13);
    EXPECT_EQ(platform_test::PlatformCallCount(PlatformCall::CreateThread), 1);

    struct Refusal {
        PlatformCall call;
        int n;
    };
    std::vector<Refusal> refusals;
    for (int n = 1; n <= events; ++n)
        refusals.push_back({PlatformCall::CreateEvent, n});
    refusals.push_back({PlatformCall::CreateThread, 1});
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(std::string(platform_test::PlatformCallName(refusal.call)) + " #" + std::to_string(refusal.n));
        platform_test::ClearPlatformFaults();
        platform_test::FailNthCall(refusal.call, refusal.n);
        ProbeAsioThread thread;
        EXPECT_FALSE(thread.Start());
        EXPECT_EQ(thread.ThreadHandle(), nullptr);
        EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
        EXPECT_TRUE(WaitUntil([&] { return platform_test::LiveThreadCount() == threadsBefore; }));
        // A later Start of the same object works.
        platform_test::ClearPlatformFaults();
        EXPECT_TRUE(thread.Start());
        thread.Stop();
        EXPECT_EQ(platform_test::LiveHandleCount(), handlesBefore);
    }
}

}  // namespace
