// The period clock: the hardware's timing of a streaming device object, in real time (a
// thread per clock) or stepped by a test. Each period it moves one period of every ring of
// this process's mapped transfer blocks, publishes kernelPeriod and signals the period event.
#include "driver.h"
#include "precise_time.h"

#include <cstddef>

namespace nxsim {

namespace {

// A clock thread waits for its stop event until this close to a deadline, then sleeps
// precisely to it (a stop is noticed within this margin at most).
constexpr std::uint64_t kPreciseMarginNs = 3000000;

constexpr std::size_t kHaltedOffset = offsetof(TransferBlockHeader, halted);
constexpr std::size_t kKernelPeriodOffset = offsetof(TransferBlockHeader, kernelPeriod);

// One period of one mapped block: read playback period p of every output ring, write
// capture period p of every input ring, then publish kernelPeriod = p + 1.
void TransferPeriod(Mapping& m, const StoredConfig& config, LONG p)
{
    MappingRequest& block = *m.request;
    const size_t bytes = m.periodBytes;
    const size_t ring = bytes * kRingPeriods;
    const size_t at = kTransferHeaderSize + static_cast<size_t>(p) * bytes;
    for (int j = 0; j < m.outputs; ++j)
        block.ReadBlock(at + (m.inputs + j) * ring, m.playback.data() + j * bytes, bytes);
    for (int k = 0; k < m.inputs; ++k) {
        const size_t capture = at + k * ring;
        if (config.loopback && k < m.outputs) {
            block.WriteBlock(capture, m.playback.data() + k * bytes, bytes);
        } else {
            for (size_t i = 0; i < bytes; ++i)
                m.capture[i] = config.loopback ? 0 : CapturePatternByte(k, p, i);
            block.WriteBlock(capture, m.capture.data(), bytes);
        }
    }
    block.StoreWord(kKernelPeriodOffset, (p + 1) % kRingPeriods);
}

// Sleeps until the absolute deadline, or until the clock is stopped.
void SleepUntil(ClockThread* t, std::uint64_t deadlineNs)
{
    while (!t->stop) {
        const std::uint64_t now = PreciseNowNs();
        if (now >= deadlineNs)
            return;
        if (deadlineNs - now <= kPreciseMarginNs) {
            PreciseSleepUntilNs(deadlineNs);
            return;
        }
        WaitForSingleObject(t->stopEvent, static_cast<DWORD>((deadlineNs - now - kPreciseMarginNs) / 1000000 + 1));
    }
}

// Runs `periods` periods of the thread's device; false when its clock has stopped. Sets
// *nextNs to the length of the next period, read under the same locks.
bool Tick(ClockThread* t, int periods, std::uint64_t* nextNs)
{
    Driver& driver = *t->driver;
    Driver::Guard guard(&driver);
    driver.Sync(t->number);  // a removal or halt from another process stops this clock
    const LocalDevice& l = driver.local[t->number];
    if (t->stop || l.thread != t || !l.clockRunning)
        return false;
    driver.RunPeriods(t->number, periods, true);
    *nextNs = driver.PeriodNsHeld(t->number);
    return true;
}

DWORD WINAPI ClockMain(LPVOID parameter)
{
    ClockThread* t = static_cast<ClockThread*>(parameter);
    std::uint64_t next = PreciseNowNs();
    // The store's lock is a round trip to another process on some systems: the period's
    // length is read under the tick's locks, not under locks of its own each period.
    std::uint64_t periodNs = t->driver->PeriodNs(t->number);
    while (!t->stop) {
        next += periodNs;
        SleepUntil(t, next);
        if (t->stop)
            break;
        const std::uint64_t now = PreciseNowNs();
        // Late wake-ups (a loaded machine, a debugger) complete the periods that fell due
        // meanwhile, as a device keeps running; beyond one ring the clock restarts.
        int due = 1;
        while (next + periodNs <= now && due < kRingPeriods) {
            next += periodNs;
            ++due;
        }
        if (next + periodNs <= now)
            next = now;
        if (!Tick(t, due, &periodNs))
            break;
    }
    return 0;
}

void CompletePeriod(Driver& driver, int number)
{
    LocalDevice& l = driver.local[number];
    for (HandleContext* h : driver.handles) {
        if (h->mapped && driver.BelongsTo(*h, number))
            TransferPeriod(h->map, driver.store->devices[number].config, l.period);
    }
    l.period = (l.period + 1) % kRingPeriods;
    l.periodTimeMs = timeGetTime();
    ++l.periodsCompleted;
}

// The lowest-numbered device whose clock runs drives the devices started with the main
// flag 0 only (the other device objects of a multi-device client).
bool DrivesOthers(const Driver& driver, int number)
{
    for (int n = 1; n < number; ++n) {
        if (driver.store->devices[n].present && driver.local[n].clockRunning)
            return false;
    }
    return true;
}

}  // namespace

void Driver::StopClock(int number)
{
    LocalDevice& l = local[number];
    l.clockRunning = false;
    l.periodEvent = 0;
    l.periodPid = 0;
    StoreOs::Release(l.periodHeld);
    l.periodHeld = 0;
    l.clockOwner = nullptr;
    if (store->devices[number].streamPid == pid)
        store->devices[number].streamPid = 0;
    if (l.thread != nullptr) {
        l.thread->stop = true;
        SetEvent(l.thread->stopEvent);
        finished.push_back(l.thread);
        l.thread = nullptr;
    }
}

void Driver::StartClock(int number, NxHandle64 periodEvent, std::uint32_t eventPid, HandleContext* owner)
{
    StopClock(number);
    LocalDevice& l = local[number];
    l.clockRunning = true;
    l.halted = false;
    l.periodEvent = periodEvent;
    l.periodPid = eventPid;
    if (eventPid != pid && StoreOs::DeliversEvents())
        l.periodHeld = StoreOs::Hold(eventPid, periodEvent);
    l.clockOwner = owner;
    l.period = 0;
    l.periodTimeMs = timeGetTime();
    store->devices[number].streamPid = pid;
    if (store->devices[number].config.manualClock)
        return;
    ClockThread* t = new ClockThread;
    t->driver = this;
    t->number = number;
    t->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (t->stopEvent != nullptr)
        t->thread = CreateThread(nullptr, 0, ClockMain, t, 0, nullptr);
    if (t->thread == nullptr) {
        if (t->stopEvent != nullptr)
            CloseHandle(t->stopEvent);
        delete t;
        return;
    }
    // A device's clock does not wait for the scheduler: keep it ahead of busy threads.
    SetThreadPriority(t->thread, THREAD_PRIORITY_TIME_CRITICAL);
    l.thread = t;
}

// Sets halted in this process's transfer blocks of the device and stops its clock; the
// client learns of the halt at its next period event: give it one.
void Driver::HaltHere(int number)
{
    LocalDevice& l = local[number];
    l.halted = true;
    for (HandleContext* h : handles) {
        if (h->mapped && BelongsTo(*h, number))
            h->map.request->StoreWord(kHaltedOffset, 1);
    }
    const NxHandle64 event = l.periodEvent;
    const std::uint32_t eventPid = l.periodPid;
    StopClock(number);
    SignalClientEvent(eventPid, event);
}

// `periods` periods of a clocked device (and the devices it drives), then one signal.
void Driver::RunPeriods(int number, int periods, bool signal)
{
    LocalDevice& l = local[number];
    const bool drives = DrivesOthers(*this, number);
    for (int i = 0; i < periods; ++i) {
        CompletePeriod(*this, number);
        if (!drives)
            continue;
        for (int n = 1; n <= kDeviceCount; ++n) {
            const StoredDevice& other = store->devices[n];
            if (n != number && other.present && !other.removed && local[n].marked && !local[n].clockRunning &&
                !local[n].halted)
                CompletePeriod(*this, n);
        }
    }
    if (signal && WireToHandle(l.periodEvent) != nullptr) {
        __atomic_store_n(&l.lastSignalNs, PreciseNowNs(), __ATOMIC_RELEASE);
        __atomic_add_fetch(&l.signals, 1, __ATOMIC_RELEASE);
        if (HANDLE held = WireToHandle(l.periodHeld))
            SetEvent(held);
        else
            SignalClientEvent(l.periodPid, l.periodEvent);
    }
}

// Period length of a clocked device: its mapped period (else the preferred buffer size) at
// the running frequency, which any process may change.
std::uint64_t Driver::PeriodNs(int number)
{
    Guard guard(this);
    return PeriodNsHeld(number);
}

std::uint64_t Driver::PeriodNsHeld(int number)
{
    const StoredDevice* d = &store->devices[number];
    std::uint64_t frames = d->config.bufferSize.preferred > 0 ? d->config.bufferSize.preferred : 256;
    for (HandleContext* h : handles) {
        if (h->mapped && BelongsTo(*h, number)) {
            frames = static_cast<std::uint64_t>(h->map.periodFrames);
            break;
        }
    }
    const std::uint64_t rate = d->runningRate != 0 ? d->runningRate : 48000;
    return frames * 1000000000ull / rate;
}

// Joins the stopped clock threads; called without `lock`.
void Driver::JoinFinished()
{
    std::vector<ClockThread*> threads;
    {
        Lock guard(&lock);
        threads.swap(finished);
    }
    for (ClockThread* t : threads) {
        WaitForSingleObject(t->thread, INFINITE);
        CloseHandle(t->thread);
        CloseHandle(t->stopEvent);
        delete t;
    }
}

// Stops every clock thread of this process.
void Driver::StopAllClocks()
{
    {
        Guard guard(this);
        for (int n = 1; n <= kDeviceCount; ++n)
            StopClock(n);
    }
    JoinFinished();
}

}  // namespace nxsim
