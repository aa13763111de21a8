// The device objects: the state a kernel driver keeps per device object, in a store of this
// process or in one that every process of the user shares, the handles' stored clients
// (ASIO statuses, registrations), and loading the devices of the NXKD_SIM file.
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nxsim {

namespace {

// The rate parameter table the settings record starts with: one row per frequency,
// then a row of zeros.
const LONG kRateTable[kRateTableRows][kRateTableColumns] = {
    {32000, 90, -32, 3, 0, 23, 0},   {44100, 94, -44, 2, 0, 17, 0},  {48000, 97, -48, 2, 0, 16, 0},
    {88200, 110, -88, 1, 0, 10, 0},  {96000, 112, -96, 1, 0, 9, 0},  {176400, 139, -176, 1, 0, 6, 0},
    {192000, 145, -192, 1, 0, 6, 0}, {352800, 278, -352, 1, 0, 6, 0}, {384000, 290, -384, 1, 0, 6, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

}  // namespace

StoredConfig ToStored(const DeviceConfig& config)
{
    StoredConfig stored;
    std::memset(&stored, 0, sizeof(stored));
    stored.ready = config.ready;
    stored.sampleRate = config.sampleRate;
    stored.rateCount = static_cast<std::uint32_t>(std::min<size_t>(config.rates.size(), kMaxRates));
    std::copy(config.rates.begin(), config.rates.begin() + stored.rateCount, stored.rates);
    stored.bytesPerSample = config.bytesPerSample;
    // The stream layout record carries each count in one byte.
    stored.inputs = std::max(0, std::min(config.inputs, 255));
    stored.outputs = std::max(0, std::min(config.outputs, 255));
    stored.bufferSize = config.bufferSize;
    stored.inputLatency = config.inputLatency;
    stored.outputLatency = config.outputLatency;
    stored.latencyLevel = config.latencyLevel;
    stored.verdict = config.verdict;
    stored.clientActive = config.clientActive;
    stored.kxRunning = config.kxRunning;
    stored.loopback = config.loopback ? 1 : 0;
    stored.manualClock = config.clock == Clock::Manual ? 1 : 0;
    stored.followsRateChange = config.followsRateChange ? 1 : 0;
    stored.completeMapAtOnce = config.completeMapAtOnce ? 1 : 0;
    stored.externalClock = config.externalClock;
    stored.clockLocked = config.clockLocked;
    stored.failCount = static_cast<std::uint32_t>(std::min<size_t>(config.fail.size(), kMaxFailCodes));
    std::copy(config.fail.begin(), config.fail.begin() + stored.failCount, stored.fail);
    return stored;
}

void LayOutPrivate(Store* store)
{
    std::memset(store, 0, sizeof(Store));
    store->header.magic = kStoreMagic;
    store->header.version = kStoreVersion;
    store->header.size = sizeof(Store);
    store->header.ready = 1;
    store->header.nextInstance = 1;
    store->header.nextSequence = 1;
    store->header.nextStatusOrder = 1;
}

std::uint64_t HashText(const std::string& text)
{
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

Driver& TheDriver()
{
    static Driver* created = new Driver;
    return *created;
}

Driver::Driver()
{
    InitializeCriticalSection(&lock);
    InitializeCriticalSection(&loadLock);
    LayOutPrivate(store);
}

void Driver::EnterStore()
{
    if (storeDepth++ > 0 || os == nullptr)
        return;
    bool recovered = false;
    os->Lock(&recovered);
    if (recovered) {
        std::fprintf(stderr, "nxkd_sim: a process ended while changing the shared store; checking it\n");
        Validate();
        PurgeDeparted();
    }
}

void Driver::LeaveStore()
{
    if (--storeDepth == 0 && os != nullptr)
        os->Unlock();
}

StoredDevice* Driver::FindDevice(int number)
{
    if (number < 1 || number > kDeviceCount || !store->devices[number].present)
        return nullptr;
    Sync(number);
    return &store->devices[number];
}

HandleContext* Driver::FindHandle(HandleContext* context)
{
    auto it = handles.find(context);
    return it == handles.end() ? nullptr : *it;
}

StoredDevice* Driver::Connected(const HandleContext& h)
{
    StoredDevice* d = FindDevice(h.number);
    if (d == nullptr || d->instance != h.instance || d->removed)
        return nullptr;
    return d;
}

bool Driver::BelongsTo(const HandleContext& h, int number) const
{
    return h.number == number && number >= 1 && number <= kDeviceCount && store->devices[number].present &&
           h.instance == store->devices[number].instance;
}

bool Driver::AnyHandle(int number) const
{
    for (const HandleContext* h : handles) {
        if (BelongsTo(*h, number))
            return true;
    }
    return false;
}

// A device object as it is when it is plugged in.
void Driver::PlugDevice(int number, const StoredConfig& config)
{
    StoredDevice& d = store->devices[number];
    std::memset(&d, 0, sizeof(d));
    d.present = 1;
    d.instance = store->header.nextInstance++;
    d.config = config;
    d.rate = config.sampleRate;
    d.runningRate = config.sampleRate;
    std::memcpy(d.settings.rateTable, kRateTable, sizeof(kRateTable));
    PresetSettingsDefaults(&d.settings);
    d.settings.latencyLevel = config.latencyLevel;
    DropClientsOf(number);
    Sync(number);
}

// Brings this process's view of a device object up to the stored one: a replaced or
// vanished device ends this process's stream on it, a removal stops its clock, and a
// halt made by any process halts the stream that this process runs.
void Driver::Sync(int number)
{
    StoredDevice& d = store->devices[number];
    LocalDevice& l = local[number];
    const std::uint64_t instance = d.present ? d.instance : 0;
    if (instance != l.knownInstance) {
        StopClock(number);
        l.marked = false;
        l.halted = false;
        l.period = 0;
        l.periodTimeMs = timeGetTime();
        l.periodsCompleted = 0;
        __atomic_store_n(&l.lastSignalNs, std::uint64_t(0), __ATOMIC_RELEASE);
        __atomic_store_n(&l.signals, std::uint64_t(0), __ATOMIC_RELEASE);
        l.knownInstance = instance;
        l.knownRemoved = d.removed != 0;
        l.knownHaltSerial = d.haltSerial;
        return;
    }
    if (instance == 0)
        return;
    if (d.removed && !l.knownRemoved) {
        l.marked = false;
        StopClock(number);
    }
    l.knownRemoved = d.removed != 0;
    if (d.haltSerial != l.knownHaltSerial) {
        l.knownHaltSerial = d.haltSerial;
        HaltHere(number);
    }
}

// ---- clients kept in the store ----

StoredClient* Driver::ClientOf(const HandleContext& h, bool create)
{
    for (StoredClient& c : store->clients) {
        if (c.used && c.pid == pid && c.handleId == h.id)
            return &c;
    }
    if (!create)
        return nullptr;
    for (StoredClient& c : store->clients) {
        if (!c.used) {
            std::memset(&c, 0, sizeof(c));
            c.used = 1;
            c.pid = pid;
            c.handleId = h.id;
            c.instance = h.instance;
            c.device = h.number;
            return &c;
        }
    }
    return nullptr;
}

void Driver::FreeIfIdle(StoredClient* c)
{
    if (c != nullptr && !c->registered && !c->hasStatus)
        std::memset(c, 0, sizeof(*c));
}

// A closed handle takes its status and registration with it, as the kernel driver drops
// what a closed handle stored.
void Driver::DropClient(const HandleContext& h)
{
    if (StoredClient* c = ClientOf(h, false))
        std::memset(c, 0, sizeof(*c));
}

void Driver::DropClientsOf(int number)
{
    for (StoredClient& c : store->clients) {
        if (c.used && c.device == number && c.instance != store->devices[number].instance)
            std::memset(&c, 0, sizeof(c));
    }
}

bool Driver::ClientOfDevice(const StoredClient& c, int number) const
{
    return c.used && c.device == number && store->devices[number].present &&
           c.instance == store->devices[number].instance;
}

// Forgets the processes that ended (in any way) and what their handles stored.
void Driver::PurgeDeparted()
{
    if (os == nullptr)
        return;
    for (StoredProcess& p : store->processes) {
        if (p.used && p.pid != pid && StoreOs::ProcessStamp(p.pid) != p.stamp)
            std::memset(&p, 0, sizeof(p));
    }
    for (StoredClient& c : store->clients) {
        if (c.used && !Attached(c.pid))
            std::memset(&c, 0, sizeof(c));
    }
    for (int n = 1; n <= kDeviceCount; ++n) {
        if (store->devices[n].streamPid != 0 && !Attached(store->devices[n].streamPid))
            store->devices[n].streamPid = 0;
    }
}

bool Driver::Attached(std::uint32_t processId) const
{
    for (const StoredProcess& p : store->processes) {
        if (p.used && p.pid == processId)
            return true;
    }
    return false;
}

// Keeps the store's numbers within what the code indexes with, whatever a dead or foreign
// writer left in it.
void Driver::Validate()
{
    for (int n = 0; n <= kDeviceCount; ++n) {
        StoredDevice& d = store->devices[n];
        d.present = n != 0 && d.present != 0;
        d.removed = d.removed != 0;
        d.config.rateCount = std::min<std::uint32_t>(d.config.rateCount, kMaxRates);
        d.config.failCount = std::min<std::uint32_t>(d.config.failCount, kMaxFailCodes);
        d.config.inputs = std::max(0, std::min<std::int32_t>(d.config.inputs, 255));
        d.config.outputs = std::max(0, std::min<std::int32_t>(d.config.outputs, 255));
    }
    for (StoredClient& c : store->clients) {
        if (c.used && (c.device < 1 || c.device > kDeviceCount))
            std::memset(&c, 0, sizeof(c));
    }
}

bool Driver::NewestStatus(int number, NxAsioStatusRecord* status, DWORD* owner)
{
    PurgeDeparted();
    const StoredClient* newest = nullptr;
    for (const StoredClient& c : store->clients) {
        if (c.hasStatus && ClientOfDevice(c, number) && (newest == nullptr || c.statusOrder > newest->statusOrder))
            newest = &c;
    }
    if (newest == nullptr)
        return false;
    *status = newest->status;
    if (owner != nullptr)
        *owner = newest->pid;
    return true;
}

// The client-active answer: the configured value when it is set, otherwise whether an
// ASIO client (a handle with registered events) of a running process holds the device.
LONG Driver::ClientActive(int number)
{
    const StoredDevice& d = store->devices[number];
    if (d.config.clientActive != 0)
        return d.config.clientActive;
    PurgeDeparted();
    for (const StoredClient& c : store->clients) {
        if (c.registered && ClientOfDevice(c, number))
            return 1;
    }
    return 0;
}

// ---- attaching to the store of a configuration file ----

// No handle is open.
bool Driver::Attach(const std::string& path, std::string* error)
{
    const std::string full = StoreOs::FullPath(path);
    std::string text;
    std::string parseError;
    std::vector<ConfiguredDevice> loaded;
    const bool readable = ReadTextFile(path, &text);
    const bool parsed = readable && ParseConfigText(text, &loaded, &parseError);
    bool fresh = false;
    std::string openError;
    StoreOs* opened = StoreOs::Open(StoreNameFor(full), &openError, &fresh);
    if (opened == nullptr) {
        *error = openError;
        return false;
    }
    os = opened;
    store = opened->Memory();
    EnterStore();
    Validate();
    PurgeDeparted();
    bool others = false;
    for (const StoredProcess& p : store->processes)
        others = others || p.used;
    const std::uint64_t hash = HashText(text);
    if (!others) {
        // Nobody uses the devices: they come from the file as it is now.
        for (int n = 1; n <= kDeviceCount; ++n)
            std::memset(&store->devices[n], 0, sizeof(StoredDevice));
        std::memset(store->clients, 0, sizeof(store->clients));
        store->header.configHash = hash;
        store->header.loaded = parsed ? 1 : 0;
        if (parsed) {
            for (const ConfiguredDevice& device : loaded)
                PlugDevice(device.number, ToStored(device.config));
        } else if (!readable) {
            std::fprintf(stderr, "nxkd_sim: cannot read NXKD_SIM file '%s'; no device\n", path.c_str());
        } else {
            std::fprintf(stderr, "nxkd_sim: %s: %s; no device\n", path.c_str(), parseError.c_str());
        }
    } else if (hash != store->header.configHash) {
        std::fprintf(stderr,
                     "nxkd_sim: '%s' changed since the running processes loaded it; this process uses "
                     "the devices they use\n",
                     path.c_str());
    }
    StoredProcess* slot = nullptr;
    for (StoredProcess& p : store->processes) {
        if (!p.used && slot == nullptr)
            slot = &p;
    }
    if (slot != nullptr) {
        slot->used = 1;
        slot->pid = pid;
        slot->stamp = StoreOs::ProcessStamp(pid);
    }
    for (int n = 1; n <= kDeviceCount; ++n) {
        local[n] = LocalDevice();
        Sync(n);
    }
    LeaveStore();
    opened->ReleaseAttachLock();
    if (slot == nullptr) {
        *error = "too many processes use the shared store";
        DetachStore(false);
        return false;
    }
    StartWatcher();
    return true;
}

// Leaves the shared store (the last process discards it) and goes back to a private one.
// The watcher is stopped.
void Driver::DetachStore(bool registered)
{
    if (os == nullptr)
        return;
    os->TakeAttachLock();
    EnterStore();
    for (StoredClient& c : store->clients) {
        if (c.used && c.pid == pid)
            std::memset(&c, 0, sizeof(c));
    }
    bool others = false;
    for (StoredProcess& p : store->processes) {
        if (p.used && p.pid == pid && registered)
            std::memset(&p, 0, sizeof(p));
    }
    PurgeDeparted();
    for (int n = 1; n <= kDeviceCount; ++n) {
        if (store->devices[n].streamPid == pid)
            store->devices[n].streamPid = 0;
    }
    for (const StoredProcess& p : store->processes)
        others = others || p.used;
    if (!others)
        os->Discard();
    StoreOs* closing = os;
    LeaveStore();
    closing->ReleaseAttachLock();
    delete closing;
    os = nullptr;
    store = privateStore.get();
}

// Attaches to the store of the file named by NXKD_SIM at the first open, unless the
// simulator was configured in code.
void Driver::LoadAtFirstUse()
{
    Lock guard(&loadLock);
    Lock inner(&lock);
    if (configured)
        return;
    configured = true;
    const char* path = std::getenv("NXKD_SIM");
    if (path == nullptr || path[0] == '\0')
        return;
    std::string error;
    if (!Attach(path, &error))
        std::fprintf(stderr, "nxkd_sim: %s; no device\n", error.c_str());
}

}  // namespace nxsim
