// The simulator's control panel (nxkd_sim.h): what tests, nxsim and the hardware do to the
// device objects from outside the request protocol (configuration, plugging, removal,
// halts, the stepped clock, changes of state) and what they inspect. Requests arrive
// through request_engine.h instead.
#include "driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace nxsim {

// The cast wraps modulo 256. Channel 1, period 2, offset 3 gives 37 + 22 + 3 = 62, and channel 7,
// period 0, offset 0 gives 259, which becomes 3.
BYTE CapturePatternByte(int channel, int period, std::size_t offset)
{
    return static_cast<BYTE>(channel * 37 + period * 11 + offset);
}

namespace {

// This is set only inside Instance, so the exit handler does nothing if no simulator was ever
// created.
Simulator* instance = nullptr;

void StopClocksAtExit()
{
    if (instance != nullptr)
        Simulator::Instance().Reset();
}

}  // namespace

Simulator& Simulator::Instance()
{
    // Created once and never destroyed: the clock threads and late clients must never
    // meet a destroyed simulator. Its clocks are stopped and the shared store is left at
    // exit instead.
    static Simulator* created = [] {
        // Initializing a function-local static runs this lambda once, even when several threads
        // call Instance together.
        instance = new Simulator();
        std::atexit(StopClocksAtExit);
        return instance;
    }();
    return *created;
}

Simulator::Simulator() : driver(&TheDriver())
{
    // Makes the platform create its objects before the exit handler is registered, so
    // that they outlive it.
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event is closed at once; only its creation was needed.
    if (probe != nullptr)
        CloseHandle(probe);
}

Simulator::~Simulator()
{
    driver->StopAllClocks();
}

void Simulator::Reset()
{
    // The watcher is stopped before either lock is taken.
    driver->StopWatcher();
    {
        Driver::Guard guard(driver);
        for (int n = 1; n <= kDeviceCount; ++n)
            driver->StopClock(n);
        // A client still waiting for its mapping must not wait forever.
        for (HandleContext* h : driver->handles) {
            // The mapping is completed and the client dropped before the handle is deleted. The
            // handle must not be touched after delete.
            driver->CompleteMap(h, MappingRequest::End::Reset);
            driver->DropClient(*h);
            delete h;
        }
        // Every pointer in the list was deleted in the loop, so the list is emptied rather than
        // left dangling.
        driver->handles.clear();
        driver->requestFaults.clear();
        std::fill(std::begin(driver->openFaults), std::end(driver->openFaults), 0);
        driver->log.clear();
        driver->logFile.Reopen();
        driver->configured = true;
    }
    {
        Driver::Lock guard(&driver->lock);
        // The shared store is detached and replaced by a freshly laid-out private one. Each
        // device's process-local state is also reset.
        driver->DetachStore(true);
        LayOutPrivate(driver->store);
        for (int n = 1; n <= kDeviceCount; ++n)
            driver->local[n] = LocalDevice();
    }
    // Finished threads are joined only after both guards are released.
    driver->JoinFinished();
}

bool Simulator::AttachShared(const std::string& configPath, std::string* error)
{
    // Reset runs first, so every handle and device from before is gone when the shared store is
    // attached.
    Reset();
    std::string message;
    bool attached;
    {
        Driver::Lock guard(&driver->lock);
        attached = driver->Attach(configPath, &message);
    }
    // error may be null, and it is written only when attaching fails.
    if (!attached && error != nullptr)
        *error = message;
    return attached;
}

bool Simulator::IsShared()
{
    Driver::Lock guard(&driver->lock);
    return driver->os != nullptr;
}

void Simulator::AddDevice(int number, const DeviceConfig& config)
{
    // A device number outside 1..kDeviceCount is ignored silently.
    if (number < 1 || number > kDeviceCount)
        return;
    {
        Driver::Guard guard(driver);
        driver->configured = true;
        driver->PlugDevice(number, ToStored(config));
    }
    driver->JoinFinished();
}

PlugResult Simulator::Plug(int number)
{
    if (number < 1 || number > kDeviceCount)
        return PlugResult::NoSuchDevice;
    Driver::Guard guard(driver);
    StoredDevice& d = driver->store->devices[number];
    // Only a device that is present and not removed counts as plugged. A removed device can be
    // plugged again.
    if (d.present && !d.removed)
        return PlugResult::AlreadyPlugged;
    // A device plugged in again starts as the configuration made it; one never
    // configured is the default device.
    const StoredConfig config = d.present ? d.config : ToStored(DeviceConfig());
    driver->PlugDevice(number, config);
    return PlugResult::Plugged;
}

// Each setter changes one stored field under the guard and reports whether FindDevice found the
// device. None of them calls Announce.
bool Simulator::SetReady(int number, LONG ready)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d != nullptr)
        d->config.ready = ready;
    return d != nullptr;
}

bool Simulator::SetKxRunning(int number, LONG running)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d != nullptr)
        d->config.kxRunning = running;
    return d != nullptr;
}

bool Simulator::SetClientActive(int number, LONG active)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d != nullptr)
        d->config.clientActive = active;
    return d != nullptr;
}

bool Simulator::SetVerdict(int number, LONG verdict)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d != nullptr)
        d->config.verdict = verdict;
    return d != nullptr;
}

bool Simulator::SetClockStatus(int number, BYTE externalClock, BYTE clockLocked)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d != nullptr) {
        d->config.externalClock = externalClock;
        d->config.clockLocked = clockLocked;
    }
    return d != nullptr;
}

bool Simulator::SetRunningRate(int number, DWORD rate)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d != nullptr)
        d->runningRate = rate;
    return d != nullptr;
}

bool Simulator::SetStreamLayout(int number, int inputs, int outputs)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d != nullptr) {
        // The clamp matches the config file's 0..255 limit, so 300 becomes 255 and -1 becomes 0.
        d->config.inputs = std::max(0, std::min(inputs, 255));
        d->config.outputs = std::max(0, std::min(outputs, 255));
    }
    return d != nullptr;
}

bool Simulator::Notify(int number, DWORD flags)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    if (d == nullptr || d->removed)
        return false;
    // The flags accumulate with any not yet consumed. A removed device is refused before this
    // point.
    d->notifyFlags |= flags;
    driver->Announce(number, false);
    return true;
}

bool Simulator::Remove(int number)
{
    {
        Driver::Guard guard(driver);
        StoredDevice* d = driver->FindDevice(number);
        if (d == nullptr || d->removed)
            return false;
        // The device is marked removed rather than deleted, so a second Remove returns false.
        d->removed = 1;
        driver->Sync(number);  // this process's stream on it ends
        driver->Announce(number, true);
    }
    driver->JoinFinished();
    return true;
}

bool Simulator::Halt(int number)
{
    {
        Driver::Guard guard(driver);
        StoredDevice* d = driver->FindDevice(number);
        if (d == nullptr)
            return false;
        // The process that runs the stream acts on it (this one at once).
        ++d->haltSerial;
        driver->Sync(number);
        if (driver->os != nullptr)
            driver->os->Wake();
    }
    driver->JoinFinished();
    return true;
}

void Simulator::Advance(int number, int periods, bool signal)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    // Nothing happens unless this process runs the device's clock. A negative period count is
    // treated as 0.
    if (d == nullptr || d->removed || !driver->local[number].clockRunning)
        return;
    driver->RunPeriods(number, std::max(periods, 0), signal);
}

bool Simulator::WaitCaughtUp(int number, DWORD timeoutMs)
{
    const DWORD start = timeGetTime();
    // Polls once per millisecond. The guard is released during Sleep so clock threads can move the
    // kernel period. The unsigned subtraction stays correct when timeGetTime wraps.
    for (;;) {
        {
            Driver::Guard guard(driver);
            if (driver->FindDevice(number) == nullptr)
                return false;
            bool caughtUp = true;
            for (HandleContext* h : driver->handles) {
                // Compares each mapped handle's clientPeriod word with the kernel period. With no
                // mapped handle the check passes at once.
                if (h->mapped && driver->BelongsTo(*h, number) &&
                    h->map.request->LoadWord(offsetof(TransferBlockHeader, clientPeriod)) !=
                        driver->local[number].period)
                    caughtUp = false;
            }
            if (caughtUp)
                return true;
        }
        if (timeGetTime() - start >= timeoutMs)
            return false;
        Sleep(1);
    }
}

BYTE* Simulator::MappedBlock(int number, DWORD* length)
{
    Driver::Guard guard(driver);
    if (driver->FindDevice(number) == nullptr)
        return nullptr;
    // Returns the block of the first mapped handle belonging to the device. The pointer is used
    // after the guard is released.
    for (HandleContext* h : driver->handles) {
        if (h->mapped && driver->BelongsTo(*h, number)) {
            if (length != nullptr)
                *length = h->map.length;
            return h->map.request->LocalBlock();
        }
    }
    return nullptr;
}

std::uint64_t Simulator::LastSignalNs(int number, std::uint64_t* signals)
{
    // Only the range is checked, not presence, because these fields are read with atomic loads and
    // no guard.
    if (number < 1 || number > kDeviceCount)
        return 0;
    LocalDevice& l = driver->local[number];
    if (signals != nullptr)
        *signals = __atomic_load_n(&l.signals, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&l.lastSignalNs, __ATOMIC_ACQUIRE);
}

int Simulator::OpenHandles(int number)
{
    Driver::Guard guard(driver);
    if (driver->FindDevice(number) == nullptr)
        return 0;
    int count = 0;
    // Counts every handle that belongs to the device, mapped or not.
    for (HandleContext* h : driver->handles)
        count += driver->BelongsTo(*h, number) ? 1 : 0;
    return count;
}

bool Simulator::IsStreaming(int number)
{
    Driver::Guard guard(driver);
    return driver->FindDevice(number) != nullptr && (driver->local[number].marked || driver->local[number].clockRunning);
}

bool Simulator::IsMapped(int number)
{
    Driver::Guard guard(driver);
    if (driver->FindDevice(number) == nullptr)
        return false;
    for (HandleContext* h : driver->handles) {
        if (h->mapped && driver->BelongsTo(*h, number))
            return true;
    }
    return false;
}

LONG Simulator::KernelPeriod(int number)
{
    Driver::Guard guard(driver);
    // Returns 0 when the device is not found, as PeriodsCompleted does.
    return driver->FindDevice(number) != nullptr ? driver->local[number].period : 0;
}

std::uint64_t Simulator::PeriodsCompleted(int number)
{
    Driver::Guard guard(driver);
    return driver->FindDevice(number) != nullptr ? driver->local[number].periodsCompleted : 0;
}

NxSettingsRecord Simulator::Settings(int number)
{
    Driver::Guard guard(driver);
    StoredDevice* d = driver->FindDevice(number);
    // The record stays zeroed when the device is not found.
    NxSettingsRecord settings = {};
    if (d != nullptr)
        settings = d->settings;
    return settings;
}

bool Simulator::AsioStatus(int number, NxAsioStatusRecord* status)
{
    Driver::Guard guard(driver);
    return driver->FindDevice(number) != nullptr && driver->NewestStatus(number, status);
}

std::vector<DeviceState> Simulator::Devices()
{
    Driver::Guard guard(driver);
    // Clients and processes are listed only after PurgeDeparted runs under the same guard.
    driver->PurgeDeparted();
    std::vector<DeviceState> states;
    for (int n = 1; n <= kDeviceCount; ++n) {
        StoredDevice* d = driver->FindDevice(n);
        if (d == nullptr)
            continue;
        DeviceState s;
        s.number = n;
        s.removed = d->removed != 0;
        s.ready = d->config.ready;
        s.rate = d->rate;
        s.runningRate = d->runningRate;
        s.rates.assign(d->config.rates, d->config.rates + d->config.rateCount);
        s.bytesPerSample = d->config.bytesPerSample;
        s.inputs = d->config.inputs;
        s.outputs = d->config.outputs;
        s.bufferSize = d->config.bufferSize;
        // latencyLevel comes from the settings, not the config. clientActive comes from
        // ClientActive rather than the field set by SetClientActive.
        s.latencyLevel = d->settings.latencyLevel;
        s.verdict = d->config.verdict;
        s.clientActive = driver->ClientActive(n);
        s.kxRunning = d->config.kxRunning;
        s.externalClock = d->config.externalClock;
        s.clockLocked = d->config.clockLocked;
        s.notifyFlags = d->notifyFlags;
        s.streamPid = d->streamPid;
        s.hasStatus = driver->NewestStatus(n, &s.status, &s.statusPid);
        for (const StoredClient& c : driver->store->clients) {
            if (c.registered && driver->ClientOfDevice(c, n))
                s.clientPids.push_back(c.pid);
        }
        states.push_back(s);
    }
    return states;
}

std::vector<DWORD> Simulator::Processes()
{
    Driver::Guard guard(driver);
    driver->PurgeDeparted();
    std::vector<DWORD> pids;
    // Only slots marked used are listed.
    for (const StoredProcess& p : driver->store->processes) {
        if (p.used)
            pids.push_back(p.pid);
    }
    return pids;
}

}  // namespace nxsim
