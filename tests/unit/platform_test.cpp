// The POSIX Win32 subset: the semantics the driver relies on (event release rules, waits,
// threads, critical sections, global memory, the registry, WinExec, message boxes).
#include "nxkd_sim.h"
#include "precise_time.h"
#include "test_hooks.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Generous bound for things that must happen; short bound for things that must not.
constexpr DWORD kMust = 5000;
// Things that must happen get up to kMust (5 s), so a passing run seldom waits that long. Things
// that must not happen can only be watched for a window, and kMustNot (50 ms) is that window. Each
// passing check of that kind costs the full 50 ms.
constexpr DWORD kMustNot = 50;

class PlatformTest : public ::testing::Test {
protected:
    // Each test starts from an empty simulator, registry and message-box and WinExec records. It
    // also takes baselines of live handles and threads, so TearDown compares against those rather
    // than zero.
    void SetUp() override
    {
        nxsim::Simulator::Instance().Reset();
        platform_test::ResetRegistry();
        platform_test::ClearMessageBoxes();
        platform_test::ClearWinExecCalls();
        // The counts are read after the resets, so only handles and threads created during the
        // test body can make TearDown fail.
        handlesAtStart = platform_test::LiveHandleCount();
        threadsAtStart = platform_test::LiveThreadCount();
    }
    void TearDown() override
    {
        // Any handle a test forgets to close shows up here as a count above the baseline.
        EXPECT_EQ(platform_test::LiveHandleCount(), handlesAtStart);
        // Every test waits for its threads' handles, which signal once the count dropped.
        EXPECT_EQ(platform_test::LiveThreadCount(), threadsAtStart);
    }
    int handlesAtStart = 0;
    int threadsAtStart = 0;
};

// A thread running a lambda; the handle is closed by the destructor.
class Thread {
public:
    // The body is stored as a std::function returning DWORD, so every lambda passed in must return
    // something convertible to DWORD; that value becomes the thread's exit code.
    template <typename F>
    explicit Thread(F body) : function(body)
    {
        // The new thread receives this pointer, so the Thread object must stay in place until its
        // destructor has waited. Tests keep each one in a scope block to end the thread before the
        // checks that follow.
        handle = CreateThread(nullptr, 0, &Thread::Entry, this, 0, &id);
    }
    ~Thread()
    {
        // The wait is bounded by kMust. The handle is closed whether or not the body has returned
        // by then. A failed CreateThread leaves handle null, and then nothing is waited for.
        if (handle != nullptr) {
            WaitForSingleObject(handle, kMust);
            CloseHandle(handle);
        }
    }
    HANDLE handle = nullptr;
    DWORD id = 0;

private:
    // This is the routine handed to CreateThread. It casts the parameter back to the owning Thread
    // and returns the body's result, which GetExitCodeThread later reports.
    static DWORD WINAPI Entry(LPVOID self) { return static_cast<Thread*>(self)->function(); }
    std::function<DWORD()> function;
};

// ---- events and waits -----------------------------------------------------------------

TEST_F(PlatformTest, AutoResetEventReleasesOneWaitPerSignal)
{
    // The arguments are manual reset FALSE and initial state FALSE: an auto-reset event that
    // starts unsignalled.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    // Two signals without a waiter are one signal.
    SetEvent(event);
    SetEvent(event);
    // The first zero-timeout wait consumes the single pending signal, and the second finds the
    // event unsignalled.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // Two waiters, one signal: exactly one of them returns.
    std::atomic<int> released{0};
    // The waiter returns its wait result as the thread's exit code, and counts its successes in an
    // atomic that both threads share.
    auto waiter = [&] {
        DWORD result = WaitForSingleObject(event, kMust);
        if (result == WAIT_OBJECT_0)
            ++released;
        return result;
    };
    {
        Thread first(waiter);
        Thread second(waiter);
        SetEvent(event);
        HANDLE threads[] = {first.handle, second.handle};
        // With waitAll FALSE, the result is WAIT_OBJECT_0 (0) plus the index of a finished thread.
        // The assertion keeps done at 0 or 1, so 1 - done below indexes the other thread.
        const DWORD done = WaitForMultipleObjects(2, threads, FALSE, kMust);
        ASSERT_LT(done, 2u);
        // The other waiter must still be blocked after kMustNot. That proves one signal released
        // exactly one wait.
        EXPECT_EQ(WaitForSingleObject(threads[1 - done], kMustNot), WAIT_TIMEOUT);
        EXPECT_EQ(released.load(), 1);
        // A second signal is needed to release the remaining waiter; the first one was consumed by
        // the thread that returned.
        SetEvent(event);
        EXPECT_EQ(WaitForSingleObject(threads[1 - done], kMust), WAIT_OBJECT_0);
        DWORD code[2];
        GetExitCodeThread(first.handle, &code[0]);
        GetExitCodeThread(second.handle, &code[1]);
        EXPECT_EQ(code[0], WAIT_OBJECT_0);
        EXPECT_EQ(code[1], WAIT_OBJECT_0);
    }
    // The scope's destructors have joined both threads, so both increments are visible here.
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // both signals consumed
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(PlatformTest, ManualResetEventStaysSignalledUntilReset)
{
    // The arguments are manual reset TRUE and initial state FALSE, so the event starts unsignalled
    // and stays set once set.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // The event is set before either thread starts, so both waits return at once and neither
    // consumes the signal.
    SetEvent(event);
    {
        Thread first([&] { return WaitForSingleObject(event, kMust); });
        Thread second([&] { return WaitForSingleObject(event, kMust); });
        HANDLE threads[] = {first.handle, second.handle};
        for (HANDLE thread : threads)
            EXPECT_EQ(WaitForSingleObject(thread, kMust), WAIT_OBJECT_0);
    }
    // After two released waiters the event is still signalled, and zero-timeout waits keep
    // succeeding until ResetEvent.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ResetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);

    // An auto-reset event created signalled behaves like one signal already pending: one wait
    // takes it.
    HANDLE initiallySet = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT);
    CloseHandle(initiallySet);
}

TEST_F(PlatformTest, WaitForMultipleReturnsLowestSignalledAndConsumesOnlyIt)
{
    HANDLE events[3];
    for (HANDLE& event : events)
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Index 2 is set before index 1, but the lowest signalled index is returned. Each call
    // consumes only that one event, so the calls return 1, then 2, then time out.
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);

    // A manual-reset event at a lower index keeps winning while set.
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // The manual-reset event at index 0 is never consumed, so events[0] stays set behind it until
    // ResetEvent. Then the wait returns index 1 and consumes events[0].
    HANDLE mixed[] = {manual, events[0]};
    SetEvent(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
    ResetEvent(manual);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0 + 1);

    // A signal from another thread wakes a blocked wait with the right index.
    {
        // By now all three auto-reset events have been consumed by the waits above, so only the
        // setter thread's SetEvent on index 2 can end this blocking wait.
        Thread setter([&] { return static_cast<DWORD>(SetEvent(events[2])); });
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, kMust), WAIT_OBJECT_0 + 2);
    }
    for (HANDLE event : events)
        CloseHandle(event);
    CloseHandle(manual);
}

TEST_F(PlatformTest, WaitsTimeOutAndRefuseBadArguments)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // PreciseNowNs is in nanoseconds: the 30 ms wait must take at least 29,000,000 ns.
    const std::uint64_t start = PreciseNowNs();
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    EXPECT_GE(PreciseNowNs() - start, 29000000u);  // never returns early

    // An arbitrary pointer-sized value that no create call in this test returned. The calls below
    // must reject it as a handle.
    HANDLE unknown = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7777770));
    HANDLE list[] = {event, unknown};
    // Clearing the last error first proves that the failing wait set ERROR_INVALID_HANDLE itself.
    SetLastError(0);
    // One invalid entry fails the whole wait, even though the other handle is a live event.
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForMultipleObjects(0, list, FALSE, 0), WAIT_FAILED);
    // The list holds only two handles, so an oversized count must be refused before any entry is
    // read.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, list, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, list, TRUE, 0), WAIT_FAILED);  // waitAll unsupported
    EXPECT_FALSE(SetEvent(unknown));
    CloseHandle(event);
}

TEST_F(PlatformTest, HandlesAreCountedAndClosedOnce)
{
    // A local baseline is taken, so each create call is seen to add exactly one live handle and
    // each close to remove it.
    const int start = platform_test::LiveHandleCount();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    EXPECT_EQ(platform_test::LiveHandleCount(), start + 2);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(mutex));
    EXPECT_EQ(platform_test::LiveHandleCount(), start);

    SetLastError(0);
    // A second close of the same handle is refused and sets ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(event));  // already closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    // A closed handle cannot be waited on either: WAIT_FAILED, not a timeout.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
}

TEST_F(PlatformTest, LastErrorIsPerThread)
{
    // Each thread keeps its own last error: the worker's value comes back through its exit code,
    // and the main thread's value is left untouched.
    SetLastError(ERROR_MORE_DATA);
    Thread other([] {
        SetLastError(ERROR_GEN_FAILURE);
        return GetLastError();
    });
    WaitForSingleObject(other.handle, kMust);
    DWORD code = 0;
    GetExitCodeThread(other.handle, &code);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
}

// ---- threads --------------------------------------------------------------------------

TEST_F(PlatformTest, ThreadHandleSignalsWhenTheRoutineReturns)
{
    // A manual-reset gate keeps the worker blocked while the test observes a running thread: its
    // count, STILL_ACTIVE exit code and priority calls.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD idInside = 0;
    Thread worker([&] {
        // idInside is written by the worker and read only after the wait on its handle at the end,
        // which orders the write before the read.
        idInside = GetCurrentThreadId();
        WaitForSingleObject(go, kMust);
        return DWORD{42};
    });
    ASSERT_NE(worker.handle, nullptr);
    EXPECT_NE(worker.id, 0u);
    EXPECT_NE(worker.id, GetCurrentThreadId());
    EXPECT_EQ(platform_test::LiveThreadCount(), threadsAtStart + 1);
    EXPECT_EQ(WaitForSingleObject(worker.handle, kMustNot), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(worker.handle, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // Priorities never fail, whether or not real-time scheduling is permitted.
    EXPECT_TRUE(SetThreadPriority(worker.handle, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_TRUE(SetThreadPriority(worker.handle, THREAD_PRIORITY_NORMAL));

    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(worker.handle, kMust), WAIT_OBJECT_0);
    // A thread handle, unlike an auto-reset event, stays signalled after a wait has seen it end.
    EXPECT_EQ(WaitForSingleObject(worker.handle, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(worker.handle, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(idInside, worker.id);
    CloseHandle(go);
}

TEST_F(PlatformTest, ThreadPriorityOnCurrentThreadAndBadHandles)
{
    Thread worker([] {
        // GetCurrentThread's pseudo-handle must be accepted too. The exit code is 1 only if both
        // priority calls returned TRUE.
        BOOL critical = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        BOOL highest = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        return static_cast<DWORD>(critical && highest);
    });
    WaitForSingleObject(worker.handle, kMust);
    DWORD code = 0;
    GetExitCodeThread(worker.handle, &code);
    EXPECT_EQ(code, 1u);
    HANDLE unknown = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7777770));
    EXPECT_FALSE(SetThreadPriority(unknown, THREAD_PRIORITY_NORMAL));
    EXPECT_FALSE(GetExitCodeThread(unknown, &code));
    // A null start routine makes CreateThread return nullptr instead of starting a thread.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST_F(PlatformTest, ThreadsStartAtNormalPriorityWhateverTheirCreator)
{
    // The creator raises itself to time-critical, then starts a thread that returns its own
    // sched_getscheduler policy. SCHED_OTHER shows the new thread did not inherit the creator's
    // scheduling.
    Thread creator([] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        Thread created([] { return static_cast<DWORD>(sched_getscheduler(0)); });
        WaitForSingleObject(created.handle, kMust);
        // 99 is a starting value that cannot match SCHED_OTHER, so an unwritten exit code fails
        // the check.
        DWORD policy = 99;
        GetExitCodeThread(created.handle, &policy);
        return policy;
    });
    WaitForSingleObject(creator.handle, kMust);
    DWORD policy = 99;
    GetExitCodeThread(creator.handle, &policy);
    EXPECT_EQ(policy, static_cast<DWORD>(SCHED_OTHER));
}

// ---- mutexes and critical sections -----------------------------------------------------

TEST_F(PlatformTest, NamedMutexIsSharedAndOwnedRecursively)
{
    // Created with initial ownership, so the main thread owns it at recursion 1. Not seeing
    // ERROR_ALREADY_EXISTS shows the name was new.
    HANDLE first = CreateMutexA(nullptr, TRUE, "Local\\NxPlatformTest");
    ASSERT_NE(first, nullptr);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The same name yields a second handle on the same mutex and reports ERROR_ALREADY_EXISTS. Its
    // initial-owner FALSE changes nothing.
    HANDLE second = CreateMutexA(nullptr, FALSE, "Local\\NxPlatformTest");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // owner again: recursion 2
    {
        // While main owns the mutex, another thread's zero-timeout wait times out.
        Thread other([&] { return WaitForSingleObject(second, 0); });
        WaitForSingleObject(other.handle, kMust);
        DWORD code = 0;
        GetExitCodeThread(other.handle, &code);
        EXPECT_EQ(code, WAIT_TIMEOUT);
        // A thread that does not own the mutex gets FALSE from ReleaseMutex, and main keeps
        // ownership.
        Thread stranger([&] { return static_cast<DWORD>(ReleaseMutex(first)); });
        WaitForSingleObject(stranger.handle, kMust);
        GetExitCodeThread(stranger.handle, &code);
        EXPECT_EQ(code, static_cast<DWORD>(FALSE));  // only the owner releases
    }
    // Two releases undo recursion 2. The third fails because main no longer owns the mutex.
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_FALSE(ReleaseMutex(first));
    {
        // The thread releases what it acquired before ending, so it does not leave the mutex
        // abandoned as in the next test.
        Thread other([&] {
            DWORD result = WaitForSingleObject(second, 0);
            ReleaseMutex(second);
            return result;
        });
        WaitForSingleObject(other.handle, kMust);
        DWORD code = 0;
        GetExitCodeThread(other.handle, &code);
        EXPECT_EQ(code, WAIT_OBJECT_0);
    }
    CloseHandle(first);
    CloseHandle(second);

    // Once every handle is closed the name is free again.
    HANDLE again = CreateMutexW(nullptr, FALSE, u"Local\\NxPlatformTest");
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(again);
}

TEST_F(PlatformTest, MutexLeftByAnEndedThreadIsAbandoned)
{
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    {
        // The owner acquires the mutex and ends without releasing it; the scope's destructor waits
        // for its end.
        Thread owner([&] { return WaitForSingleObject(mutex, 0); });
    }
    // The next waiter gets WAIT_ABANDONED together with ownership, which is why ReleaseMutex then
    // succeeds.
    EXPECT_EQ(WaitForSingleObject(mutex, kMust), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(PlatformTest, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // TryEnter by the holder succeeds and raises the recursion count to two.
    EXPECT_TRUE(TryEnterCriticalSection(&section));  // held twice now

    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        // The other thread's TryEnter fails while main holds the section. Its Enter then blocks
        // until main has left both times. It signals entered, and returns the TryEnter result as
        // its exit code.
        Thread other([&] {
            const BOOL tried = TryEnterCriticalSection(&section);
            EnterCriticalSection(&section);
            SetEvent(entered);
            LeaveCriticalSection(&section);
            return static_cast<DWORD>(tried);
        });
        // The first leave drops the count from two to one, so the other thread must stay blocked.
        LeaveCriticalSection(&section);
        EXPECT_EQ(WaitForSingleObject(entered, kMustNot), WAIT_TIMEOUT);  // still held once
        LeaveCriticalSection(&section);
        EXPECT_EQ(WaitForSingleObject(entered, kMust), WAIT_OBJECT_0);
        WaitForSingleObject(other.handle, kMust);
        // It starts at 1 so that an unwritten exit code cannot pass as FALSE.
        DWORD tried = 1;
        GetExitCodeThread(other.handle, &tried);
        EXPECT_EQ(tried, static_cast<DWORD>(FALSE));
    }
    CloseHandle(entered);
    DeleteCriticalSection(&section);
}

TEST_F(PlatformTest, InterlockedOperationsReturnWin32Values)
{
    // These follow the Win32 return conventions: Increment and Decrement return the new value,
    // while Exchange, CompareExchange and ExchangeAdd return the previous one.
    LONG volatile value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 9);  // no match: unchanged
    EXPECT_EQ(value, 9);
    // CompareExchange(destination, exchange, comparand) stores 1 only when the value equals the
    // comparand 9, and returns the old 9.
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
    EXPECT_EQ(value, 1);
    // The add returns the old value 1 and leaves 1 + (-3) = -2.
    EXPECT_EQ(InterlockedExchangeAdd(&value, -3), 1);
    EXPECT_EQ(value, -2);

    // Two threads each add 20000, and the scope joins them. The total is 40000 only if no
    // increment is lost.
    LONG volatile counter = 0;
    {
        auto add = [&] {
            for (int i = 0; i < 20000; ++i)
                InterlockedIncrement(&counter);
            return DWORD{0};
        };
        Thread a(add);
        Thread b(add);
    }
    EXPECT_EQ(counter, 40000);
}

// ---- memory and time ------------------------------------------------------------------

TEST_F(PlatformTest, GlobalMemoryIsZeroedSizedAndFreedOnce)
{
    // Each flag set includes zero-initialisation. GlobalSize must report the requested 4099 bytes
    // exactly, not a rounded size.
    for (UINT flags : {UINT(GHND), UINT(GPTR), UINT(GMEM_MOVEABLE | GMEM_ZEROINIT)}) {
        HGLOBAL memory = GlobalAlloc(flags, 4099);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(GlobalSize(memory), 4099u);
        BYTE* bytes = static_cast<BYTE*>(GlobalLock(memory));
        ASSERT_NE(bytes, nullptr);
        int nonZero = 0;
        for (int i = 0; i < 4099; ++i)
            nonZero += bytes[i] != 0;
        EXPECT_EQ(nonZero, 0);
        // Every block is dirtied before it is freed, so a block handed out again would show
        // non-zero bytes unless the allocator zeroes it.
        std::memset(bytes, 0xAB, 4099);
        GlobalUnlock(memory);
        EXPECT_EQ(GlobalFree(memory), nullptr);
    }
    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 16);
    // A GMEM_FIXED handle is its own pointer: locking returns the handle value unchanged.
    EXPECT_EQ(GlobalLock(fixed), fixed);
    GlobalUnlock(fixed);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
    EXPECT_EQ(GlobalFree(fixed), fixed);  // freed already: refused, not freed twice
    // A freed handle reports size 0.
    EXPECT_EQ(GlobalSize(fixed), 0u);
}

TEST_F(PlatformTest, HugeGlobalAllocationsFailCleanly)
{
    // The sizes are all ones, 2^62, and 2^32, the first size that does not fit in a 32-bit DWORD.
    // Each must fail with nullptr and ERROR_NOT_ENOUGH_MEMORY.
    for (SIZE_T bytes : {~SIZE_T(0), SIZE_T(1) << 62, SIZE_T(0xFFFFFFFFu) + 1}) {
        SetLastError(0);
        EXPECT_EQ(GlobalAlloc(GHND, bytes), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
}

TEST_F(PlatformTest, ClocksAreMonotonicAndSleepWaits)
{
    // timeGetTime is a millisecond DWORD, so it is checked with unsigned subtraction against 4 ms.
    // The nanosecond clock is checked against the full 5,000,000 ns.
    const DWORD before = timeGetTime();
    const std::uint64_t preciseBefore = PreciseNowNs();
    Sleep(5);
    EXPECT_GE(timeGetTime() - before, 4u);  // wrap-safe difference
    EXPECT_GE(PreciseNowNs() - preciseBefore, 5000000u);
    // PreciseSleepUntilNs takes an absolute deadline, here 2,000,000 ns ahead, and must not return
    // before it.
    const std::uint64_t deadline = PreciseNowNs() + 2000000;
    PreciseSleepUntilNs(deadline);
    EXPECT_GE(PreciseNowNs(), deadline);
    PreciseSleepUntilNs(deadline - 1000000);  // a past deadline returns at once
}

// ---- registry -------------------------------------------------------------------------

class RegistryTest : public PlatformTest {
protected:
    // Creates the path with full access and returns the open key.
    HKEY Create(HKEY root, const char* path)
    {
        // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning
        // void. On failure the caller gets a null key.
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    LONG SetString(HKEY key, const char* name, const char* text)
    {
        // The stored size counts the terminator: strlen + 1.
        return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                              static_cast<DWORD>(std::strlen(text) + 1));
    }
    std::string GetString(HKEY key, const char* name)
    {
        // Any failed query, including ERROR_MORE_DATA for values over 512 bytes, reads as
        // "<missing>". The zeroed buffer keeps the text terminated.
        char buffer[512] = {};
        DWORD size = sizeof buffer;
        DWORD type = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS)
            return "<missing>";
        return std::string(buffer);
    }
};

TEST_F(RegistryTest, CreateOpenAndSizeFirstQuery)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    // The disposition tells a newly created key apart from an opened existing one; the second call
    // below expects the latter.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\BRIXEN", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(SetString(key, "CLSID", "{6B3E91C4-52D7-4a0f-9E21-C5A8D04F7B36}"), ERROR_SUCCESS);
    // A null value name addresses the key's default value; later reads through both "" and nullptr
    // must find it.
    EXPECT_EQ(SetString(key, nullptr, "default"), ERROR_SUCCESS);
    const DWORD number = 0x12345678;
    EXPECT_EQ(RegSetValueExA(key, "Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // The same path in lower case opens the existing key: key names match without regard to case.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\asio\\brixen", 0, nullptr, 0, KEY_READ,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

    // Size first: no buffer gives the size with the terminator.
    DWORD type = 0;
    DWORD size = 0;
    // A null data pointer with a size pointer asks only for the size. The 38-character braced
    // identifier plus terminator gives 39.
    EXPECT_EQ(RegQueryValueExA(key, "clsid", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 39u);
    char small[10];
    size = sizeof small;
    // A 10-byte buffer is too small: ERROR_MORE_DATA, with size set to the 39 bytes needed.
    EXPECT_EQ(RegQueryValueExA(key, "CLSID", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 39u);
    EXPECT_EQ(GetString(key, "CLSID"), "{6B3E91C4-52D7-4a0f-9E21-C5A8D04F7B36}");
    EXPECT_EQ(GetString(key, ""), "default");
    EXPECT_EQ(GetString(key, nullptr), "default");

    DWORD read = 0;
    size = sizeof read;
    EXPECT_EQ(RegQueryValueExA(key, "LEVEL", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(read, number);

    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    // The key is preset to a non-null value, so the check below proves that a failed open writes
    // nullptr.
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Other", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    // HKEY_CLASSES_ROOT is a root of its own.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "SOFTWARE\\ASIO\\BRIXEN", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, KeyOpenedForReadingRefusesWrites)
{
    // Only the key's existence matters here. The read-only open below uses {x} in different case.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, "CLSID\\{X}"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{x}", 0, KEY_READ, &key), ERROR_SUCCESS);
    // On a KEY_READ handle, setting a value, creating a subkey and deleting a value are all
    // refused with ERROR_ACCESS_DENIED.
    EXPECT_EQ(SetString(key, "", "path"), ERROR_ACCESS_DENIED);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExA(key, "InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child,
                              nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(key, ""), ERROR_ACCESS_DENIED);
    RegCloseKey(key);

    // Write-only keys refuse reads in turn.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{X}", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(SetString(key, "", "path"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

TEST_F(RegistryTest, EnumeratesSubkeysInNameOrder)
{
    // Subkeys are created out of order; enumeration must return them sorted by name.
    HKEY parent = Create(HKEY_CURRENT_USER, "Software\\Nx");
    for (const char* name : {"beta", "Alpha", "gamma-long-name"})
        RegCloseKey(Create(parent, name));

    // An 8-character buffer holds "Alpha" and "beta" but not the 15-character third name. Index 2
    // therefore gives ERROR_MORE_DATA, and index 3, past the end, ERROR_NO_MORE_ITEMS.
    char name[8];
    const char* expected[] = {"Alpha", "beta"};
    for (DWORD i = 0; i < 2; ++i) {
        // The length is in/out, so it is reset before every call. On success it returns the name
        // length without terminator.
        DWORD length = sizeof name;
        ASSERT_EQ(RegEnumKeyExA(parent, i, name, &length, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_STREQ(name, expected[i]);
        EXPECT_EQ(length, std::strlen(expected[i]));
    }
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(parent, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(parent, 3, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(parent);
}

TEST_F(RegistryTest, DeleteRefusesKeysWithSubkeysAndStaleHandlesFail)
{
    // Creating the leaf also creates CLSID and {A} on the way.
    HKEY leaf = Create(HKEY_CLASSES_ROOT, "CLSID\\{A}\\InprocServer32");
    SetString(leaf, "ThreadingModel", "Apartment");
    // A key with a subkey cannot be deleted, and a missing one gives ERROR_FILE_NOT_FOUND. Once
    // the leaf is gone, through a path in other case, its parent can be deleted.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{A}"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{B}"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{a}\\inprocserver32"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{A}"), ERROR_SUCCESS);

    DWORD size = 0;
    // The leaf handle is still open, but its key is gone. Queries and writes through it return
    // ERROR_KEY_DELETED.
    EXPECT_EQ(RegQueryValueExA(leaf, "ThreadingModel", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(SetString(leaf, "x", "y"), ERROR_KEY_DELETED);
    // Closing a deleted key's handle succeeds once; the second close finds no such handle.
    EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(leaf), ERROR_INVALID_HANDLE);

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{A}", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);
    char name[64];
    DWORD length = sizeof name;
    // CLSID itself survives and is now empty: index 0 already gives ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, WideEntryPointsShareValuesWithNarrowOnes)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Nx\\Wide", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t text[] = u"\u30c6\u30b9\u30c8 ok";  // "テスト ok"
    // The size passed is in bytes and includes the UTF-16 terminator.
    ASSERT_EQ(RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             sizeof text),
              ERROR_SUCCESS);
    // The value written wide reads back through the narrow entry point as UTF-8, by a name in
    // other case.
    EXPECT_EQ(GetString(key, "name"), "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88 ok");

    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"NAME", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    // A wide size query reports the UTF-16 byte count, terminator included, equal to what was
    // written.
    EXPECT_EQ(size, sizeof text);
    char16_t back[16] = {};
    size = sizeof back;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(back), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(back), std::u16string(text));
    RegCloseKey(key);

    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\NX\\WIDE", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, SaveAndLoadKeepKeysValuesAndBytes)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\BRIXEN");
    // Quote, backslash and newline must survive the save and load round trip unchanged.
    SetString(key, "Description", "quote \" back\\slash\nnewline");
    SetString(key, nullptr, "");
    const BYTE blob[] = {0, 1, 0xFF, 0, 'a'};
    RegSetValueExA(key, "Blob", 0, REG_BINARY, blob, sizeof blob);
    // A binary value with no data, null pointer and size 0, must be saved and reloaded as a
    // zero-length value.
    RegSetValueExA(key, "Empty", 0, REG_BINARY, nullptr, 0);
    RegCloseKey(key);
    // A key with no values must also survive the round trip.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, "CLSID\\{Empty Key}"));

    const std::string path = ::testing::TempDir() + "nx_registry_save_test.txt";
    ASSERT_TRUE(platform_test::SaveRegistry(path));
    // The registry is reset between save and load, so everything found afterwards came from the
    // file.
    platform_test::ResetRegistry();
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\BRIXEN", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(platform_test::LoadRegistry(path));

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\BRIXEN", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(GetString(key, "Description"), "quote \" back\\slash\nnewline");
    EXPECT_EQ(GetString(key, ""), "");
    BYTE back[16];
    DWORD size = sizeof back;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "Blob", nullptr, &type, back, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ASSERT_EQ(size, sizeof blob);
    EXPECT_EQ(std::memcmp(back, blob, sizeof blob), 0);
    size = sizeof back;
    EXPECT_EQ(RegQueryValueExA(key, "Empty", nullptr, &type, back, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{empty key}", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);

    // A file that cannot be parsed leaves the registry as it was.
    const std::string bad = ::testing::TempDir() + "nx_registry_bad_test.txt";
    // A section naming an unknown root makes the load fail, as does a missing file. The key loaded
    // earlier is still present afterwards.
    std::ofstream(bad) << "[HKEY_NOWHERE\\X]\n";
    EXPECT_FALSE(platform_test::LoadRegistry(bad));
    EXPECT_FALSE(platform_test::LoadRegistry(bad + ".missing"));
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{empty key}", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    std::remove(path.c_str());
    std::remove(bad.c_str());
}

// The file named by NX_REGISTRY_FILE is read at the first registry call of a process and
// rewritten after each change. The first use happens in a fresh process (re-executed).
TEST(RegistryFileTest, ReadAtFirstUseAndWrittenAfterChanges)
{
    // A plain TEST has no fixture, so nothing resets the registry before or after; the cleanup at
    // the end is done by hand.
    const std::string path = ::testing::TempDir() + "nx_registry_env_test.txt";
    std::ofstream(path) << "; test\n[HKEY_CURRENT_USER\\Software\\Nx]\n\"Level\"=dword:00000007\n";
    setenv("NX_REGISTRY_FILE", path.c_str(), 1);
    // The child's exit code is 0 only if it read the file's value 7. It then writes 9, and that
    // change must reach the file before the child exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            HKEY key = nullptr;
            DWORD level = 0;
            DWORD size = sizeof level;
            const bool read =
                RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Nx", 0, KEY_ALL_ACCESS, &key) == 0 &&
                RegQueryValueExA(key, "Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&level),
                                 &size) == 0 &&
                level == 7;
            level = 9;
            RegSetValueExA(key, "Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
            std::exit(read ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The variable is removed once the child has run; the parent then reads the file explicitly
    // through LoadRegistry.
    unsetenv("NX_REGISTRY_FILE");

    ASSERT_TRUE(platform_test::LoadRegistry(path));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Nx", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD level = 0;
    DWORD size = sizeof level;
    EXPECT_EQ(RegQueryValueExA(key, "Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size),
              ERROR_SUCCESS);
    // Seeing 9 proves the child process rewrote the file after its change.
    EXPECT_EQ(level, 9u);
    RegCloseKey(key);
    // No fixture runs after this test, so the loaded keys are cleared here.
    platform_test::ResetRegistry();
    std::remove(path.c_str());
}

TEST_F(RegistryTest, SystemDirectoryIsConfigurable)
{
    char buffer[MAX_PATH];
    // On success the length without terminator is returned, here 19 for the default path. When the
    // buffer is too small, the size needed including it is returned instead.
    EXPECT_EQ(GetSystemDirectoryA(buffer, MAX_PATH), 19u);
    EXPECT_STREQ(buffer, "C:\\Windows\\system32");
    EXPECT_EQ(GetSystemDirectoryA(buffer, 19), 20u);  // no room for the terminator
    // The directory string is returned unchanged, in whatever form it is set; it is restored
    // afterwards so later tests see the default.
    platform_test::SetSystemDirectory("/opt/nx");
    EXPECT_EQ(GetSystemDirectoryA(buffer, MAX_PATH), 7u);
    EXPECT_STREQ(buffer, "/opt/nx");
    platform_test::SetSystemDirectory("C:\\Windows\\system32");
}

// ---- processes, message boxes, COM ----------------------------------------------------

// Children of this process that have ended but were not reaped.
int ZombieChildren()
{
    // Scans /proc/<pid>/stat. The command name in parentheses may hold blanks or ')', so parsing
    // starts after the last ')', where the state letter and parent pid follow.
    int zombies = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    const std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        // Counted are processes in state 'Z' whose parent pid is this process.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            state == 'Z' && std::to_string(parent) == self)
            ++zombies;
    }
    closedir(proc);
    return zombies;
}

TEST_F(PlatformTest, WinExecStartsProgramsAndReportsMissingOnes)
{
    // The cases are an absolute path, a bare name with extra and quoted arguments, and a quoted
    // path. Missing programs, a Windows-style path and an empty line are also tried. Success means
    // a result of at least 32.
    struct Case {
        const char* commandLine;
        bool starts;
    } cases[] = {
        {"/bin/true", true},
        {"true --ignored \"quoted argument\"", true},
        {"\"/bin/true\"", true},
        {"/nonexistent/program.exe -x", false},
        {"C:\\Windows\\system32\\Nxsp2650.exe", false},
        {"no-such-program-anywhere", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const UINT result = WinExec(c.commandLine, SW_SHOWNORMAL);
        if (c.starts)
            EXPECT_GE(result, 32u) << c.commandLine;
        else
            EXPECT_EQ(result, static_cast<UINT>(ERROR_FILE_NOT_FOUND)) << c.commandLine;
    }
    // Every call is recorded in order, failed ones included, so there are as many records as
    // cases.
    const auto calls = platform_test::WinExecCalls();
    ASSERT_EQ(calls.size(), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(calls[1].commandLine, cases[1].commandLine);
    EXPECT_EQ(calls[1].show, static_cast<UINT>(SW_SHOWNORMAL));
    EXPECT_EQ(calls[3].result, static_cast<UINT>(ERROR_FILE_NOT_FOUND));

    // Started programs are reaped without the caller waiting for them.
    int zombies = ZombieChildren();
    for (int i = 0; i < 500 && zombies != 0; ++i) {
        Sleep(10);
        zombies = ZombieChildren();
    }
    EXPECT_EQ(zombies, 0);
}

// The string is widened byte by byte, which keeps the text only for ASCII, as the test paths are.
std::u16string Ascii16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// "open" hands the document, with '/' separators and as one argument whatever blanks it
// holds, to the desktop's opener, without waiting for it; other verbs and missing
// documents start nothing.
TEST_F(PlatformTest, ShellOpenHandsTheDocumentToTheOpener)
{
    // mkdtemp replaces the XXXXXX in place, giving a fresh folder for the script, its answer and
    // the document.
    char pattern[] = "/tmp/nx-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string opener = folder + "/opener";
    const std::string asked = folder + "/asked";
    {
        // The script writes the argument count and first argument to a .part file and renames it,
        // so the poll below never reads a half-written line. A count of 1 shows the blank did not
        // split the path.
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > \"" << asked << ".part\"\nmv \""
               << asked << ".part\" \"" << asked << "\"\n";
    }
    ASSERT_EQ(chmod(opener.c_str(), 0700), 0);
    // The document must exist; a missing one is refused with ERROR_FILE_NOT_FOUND, as checked
    // further down.
    const std::string document = folder + "/Read me.htm";
    std::ofstream(document).put('x');
    platform_test::ClearShellExecutes();
    platform_test::SetDocumentOpener(opener);

    // The path is given with a backslash separator. The record shows it translated to the '/' form
    // that reached the opener.
    const std::u16string windowsStyle = Ascii16(folder + "\\Read me.htm");
    const auto result = reinterpret_cast<ULONG_PTR>(
        ShellExecuteW(nullptr, u"open", windowsStyle.c_str(), u"", u"", SW_SHOW));
    EXPECT_GT(result, 32u);
    std::string line;
    for (int i = 0; i < 500 && line.empty(); ++i) {  // the opener runs detached
        std::ifstream answer(asked);
        std::getline(answer, line);
        if (line.empty())
            Sleep(10);
    }
    EXPECT_EQ(line, "1|" + document);

    const std::u16string missing = Ascii16(folder + "/missing.htm");
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ShellExecuteW(nullptr, u"open", missing.c_str(), u"", u"", SW_SHOW)),
              static_cast<ULONG_PTR>(ERROR_FILE_NOT_FOUND));
    const std::u16string path = Ascii16(document);
    // A verb other than "open" returns SE_ERR_NOASSOC and translates nothing, so that record's
    // native path is empty.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(ShellExecuteW(nullptr, u"print", path.c_str(), u"", u"", SW_SHOW)),
              static_cast<ULONG_PTR>(SE_ERR_NOASSOC));
    const auto records = platform_test::ShellExecutes();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].verb, "open");
    EXPECT_EQ(records[0].file, folder + "\\Read me.htm");
    EXPECT_EQ(records[0].native, document);
    EXPECT_EQ(records[1].result, static_cast<UINT>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(records[2].native, "");

    // The default opener is restored so later tests do not run this script.
    platform_test::SetDocumentOpener("xdg-open");
    for (const std::string& file : {asked, document, opener})
        std::remove(file.c_str());
    rmdir(folder.c_str());
}

TEST_F(PlatformTest, MessageBoxesAreRecordedAndAnsweredOk)
{
    // No box is shown: each call answers IDOK and is recorded. A null caption is kept as
    // hasCaption false.
    EXPECT_EQ(MessageBoxA(nullptr, "Device not found", "BRIXEN", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(MessageBoxA(nullptr, "No caption", nullptr, MB_OK), IDOK);
    // Wide text and caption are recorded as UTF-8 strings.
    EXPECT_EQ(MessageBoxW(nullptr, u"\u30c7\u30d0\u30a4\u30b9", u"Nx", MB_ICONWARNING), IDOK);
    const auto boxes = platform_test::MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Device not found");
    EXPECT_TRUE(boxes[0].hasCaption);
    EXPECT_EQ(boxes[0].caption, "BRIXEN");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_FALSE(boxes[1].hasCaption);
    EXPECT_EQ(boxes[2].text, "\xe3\x83\x87\xe3\x83\x90\xe3\x82\xa4\xe3\x82\xb9");
    EXPECT_EQ(boxes[2].caption, "Nx");
    platform_test::ClearMessageBoxes();
    EXPECT_TRUE(platform_test::MessageBoxes().empty());
}

TEST(ComTest, WellKnownInterfaceIdentifiers)
{
    WCHAR text[39];
    // The returned count includes the terminator: 38 characters plus 1 is 39. A 38-character
    // buffer is too small and gives 0.
    ASSERT_EQ(StringFromGUID2(IID_IUnknown, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-C000-000000000046}");
    ASSERT_EQ(StringFromGUID2(IID_IClassFactory, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{00000001-0000-0000-C000-000000000046}");
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, text, 38), 0);
    EXPECT_TRUE(IID_IUnknown != IID_IClassFactory);
    EXPECT_TRUE(IsEqualGUID(IID_IUnknown, IID_IUnknown));
    // The logged records depend on these sizes: LONG and DWORD must be 4 bytes even where C long
    // is 8, and WCHAR 2 bytes.
    EXPECT_EQ(sizeof(GUID), 16u);
    EXPECT_EQ(sizeof(LONG), 4u);
    EXPECT_EQ(sizeof(DWORD), 4u);
    EXPECT_EQ(sizeof(WCHAR), 2u);
    EXPECT_EQ(sizeof(SIZE_T), sizeof(void*));
}

}  // namespace
