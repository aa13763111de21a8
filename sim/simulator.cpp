// The simulated Nxkd2650 kernel driver: device objects answering every request from the
// state a kernel driver keeps per device object (in a store of this process, or in one
// that every process of the user shares), the pending mapping request, and the period
// clock that moves the rings of the transfer blocks of this process.
#include "nxkd_sim.h"
#include "precise_time.h"
#include "shared_store.h"
#include "sim_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>

namespace nxsim {

namespace {

constexpr int kDeviceCount = 8;
constexpr size_t kLogLimit = 1u << 17;  // entries kept in memory (a long real-time run drops the oldest)
// A clock thread waits for its stop event until this close to a deadline, then sleeps
// precisely to it (a stop is noticed within this margin at most).
constexpr std::uint64_t kPreciseMarginNs = 3000000;

// The rate parameter table the settings record starts with: one row per frequency,
// then a row of zeros.
const LONG kRateTable[kRateTableRows][kRateTableColumns] = {
    {32000, 90, -32, 3, 0, 23, 0},   {44100, 94, -44, 2, 0, 17, 0},  {48000, 97, -48, 2, 0, 16, 0},
    {88200, 110, -88, 1, 0, 10, 0},  {96000, 112, -96, 1, 0, 9, 0},  {176400, 139, -176, 1, 0, 6, 0},
    {192000, 145, -192, 1, 0, 6, 0}, {352800, 278, -352, 1, 0, 6, 0}, {384000, 290, -384, 1, 0, 6, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

const char kPathPrefix[] = "\\\\.\\Nxkd2650";  // then "00" and the number

// The record length every request code travels with; -1 for an unknown code.
// IOCTL_NXKD_MAP_BUFFER is checked apart (12 bytes in, the transfer block out).
long RecordSize(DWORD code)
{
    switch (code) {
    case IOCTL_NXKD_GET_DEVICE_INFO: return sizeof(NxDeviceInfoRecord);
    case IOCTL_NXKD_GET_STREAM_LAYOUT: return sizeof(NxStreamLayoutRecord);
    case IOCTL_NXKD_GET_DEVICE_READY:
    case IOCTL_NXKD_GET_CLIENT_ACTIVE:
    case IOCTL_NXKD_GET_KX_RUNNING: return sizeof(NxFlagRecord);
    case IOCTL_NXKD_START_STREAM: return sizeof(NxStartStreamRecord);
    case IOCTL_NXKD_STOP_STREAM: return sizeof(NxStopStreamRecord);
    case IOCTL_NXKD_RELEASE_BUFFER: return 0;
    case IOCTL_NXKD_GET_LATENCY_INFO: return sizeof(NxLatencyRecord);
    case IOCTL_NXKD_GET_BUFFER_SIZE_INFO: return sizeof(NxBufferSizeRecord);
    case IOCTL_NXKD_GET_STREAM_POSITION: return sizeof(NxStreamPositionRecord);
    case IOCTL_NXKD_MAP_BUFFER: return sizeof(NxMapBufferRecord);
    case IOCTL_NXKD_REGISTER_EVENTS:
    case IOCTL_NXKD_UNREGISTER_EVENTS: return sizeof(NxEventRegistration);
    case IOCTL_NXKD_SET_ASIO_STATUS:
    case IOCTL_NXKD_GET_ASIO_STATUS: return sizeof(NxAsioStatusRecord);
    case IOCTL_NXKD_GET_SETTINGS:
    case IOCTL_NXKD_SET_SETTINGS: return sizeof(NxSettingsRecord);
    case IOCTL_NXKD_GET_SAMPLE_SIZE:
    case IOCTL_NXKD_GET_SAMPLE_RATE:
    case IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE:
    case IOCTL_NXKD_SET_SAMPLE_RATE:
    case IOCTL_NXKD_SET_INPUT_OPTION:
    case IOCTL_NXKD_ASIO_GET_NOTIFICATION:
    case IOCTL_NXKD_ASIO_GET_SAMPLE_RATE: return sizeof(NxValueRecord);
    case IOCTL_NXKD_QUERY_SAMPLE_RATE:
    case IOCTL_NXKD_ASIO_SET_SAMPLE_RATE:
    case IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE: return sizeof(NxRateRecord);
    case IOCTL_NXKD_GET_CLOCK_STATUS: return sizeof(NxClockStatusRecord);
    default: return -1;
    }
}

// Device number of a path "\\.\Nxkd2650001" to "\\.\Nxkd2650008"; 0 for any other path.
template <typename Char>
int DeviceNumberOfPath(const Char* path)
{
    if (path == nullptr)
        return 0;
    size_t i = 0;
    for (; kPathPrefix[i] != '\0'; ++i) {
        if (path[i] != static_cast<Char>(kPathPrefix[i]))
            return 0;
    }
    if (path[i] != '0' || path[i + 1] != '0' || path[i + 2] < '1' || path[i + 2] > '8' || path[i + 3] != 0)
        return 0;
    return static_cast<int>(path[i + 2] - '0');
}

template <typename T>
T ReadRecord(const std::vector<BYTE>& bytes)
{
    T record;
    std::memcpy(&record, bytes.data(), sizeof(T));
    return record;
}

template <typename T>
void WriteRecord(std::vector<BYTE>* bytes, const T& record)
{
    std::memcpy(bytes->data(), &record, sizeof(T));
}

bool RateOffered(const StoredConfig& config, DWORD rate)
{
    const std::uint32_t count = std::min<std::uint32_t>(config.rateCount, kMaxRates);
    return std::find(config.rates, config.rates + count, rate) != config.rates + count;
}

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

}  // namespace

BYTE CapturePatternByte(int channel, int period, std::size_t offset)
{
    return static_cast<BYTE>(channel * 37 + period * 11 + offset);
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

struct Simulator::Impl {
    // A transfer block handed over with IOCTL_NXKD_MAP_BUFFER, with the layout it was
    // mapped for (later layout changes do not resize a mapped block).
    struct Mapping {
        OVERLAPPED* overlapped = nullptr;
        BYTE* block = nullptr;
        LONG periodFrames = 0;    // N
        size_t periodBytes = 0;   // N x B: one period of one channel
        int inputs = 0;
        int outputs = 0;
        std::vector<BYTE> playback;  // the period just read from every output ring
        DWORD length = 0;            // the output length the client handed over
    };

    // What the simulator keeps for one open handle of this process; its address is the
    // handle value. Its ASIO status and registration are kept in the store (StoredClient).
    struct HandleState {
        int number = 0;
        std::uint64_t instance = 0;  // the device instance it was opened on
        std::uint64_t id = 0;        // names its StoredClient
        bool registered = false;
        HANDLE messageEvent = nullptr;
        HANDLE removalEvent = nullptr;
        bool mapped = false;
        Mapping map;
    };

    // The thread of a real-time period clock. `stop` is read without the lock;
    // `stopEvent` (manual reset) wakes the thread when it is set.
    struct ClockThread {
        Impl* impl = nullptr;
        int number = 0;
        std::atomic<bool> stop{false};
        HANDLE stopEvent = nullptr;
        HANDLE thread = nullptr;
    };

    // What belongs to this process for one device object: its stream and the period
    // clock of its mappings, and what it last saw of the stored device.
    struct Local {
        bool marked = false;        // started with the main flag 0 and not stopped
        bool clockRunning = false;  // started with the main flag 1 and a period event
        bool halted = false;
        HANDLE periodEvent = nullptr;
        HandleState* clockOwner = nullptr;
        ClockThread* thread = nullptr;
        LONG period = 0;  // kernelPeriod: the next period to transfer
        ULONG periodTimeMs = 0;
        std::uint64_t periodsCompleted = 0;
        // When the period event was last signalled and how often (PreciseNowNs); written
        // under `lock`, read without it by LastSignalNs, hence atomic accesses.
        std::uint64_t lastSignalNs = 0;
        std::uint64_t signals = 0;
        std::uint64_t knownInstance = 0;
        bool knownRemoved = false;
        std::uint32_t knownHaltSerial = 0;
    };

    struct RequestFault {
        DWORD code;
        int device;  // 0: every device
        int times;   // < 0: always
    };

    // Result of one request, applied by the caller after the lock is released.
    struct Outcome {
        BOOL result = FALSE;
        DWORD error = ERROR_SUCCESS;
        DWORD returned = 0;
    };

    // Lock order: `lock`, then the store's lock (taken with it by Guard, only when the
    // store is shared). `lock` guards everything of this process below: `local`, handles,
    // faults, the log, the log file, `store` and `os`; the store's lock guards the store's
    // contents across processes. `lock` is recursive; it is held while client events are
    // signalled (SetEvent does not block) but never while sleeping or while waiting for a
    // clock thread or the watcher to end.
    CRITICAL_SECTION lock;
    // `loadLock` serialises the automatic configuration at the first open.
    CRITICAL_SECTION loadLock;
    int storeDepth = 0;  // Guards nested in this process (the store's lock is not recursive)
    bool configured = false;
    std::unique_ptr<Store> privateStore{new Store};
    Store* store = privateStore.get();
    StoreOs* os = nullptr;  // set while the store is shared
    const std::uint32_t pid = StoreOs::CurrentPid();
    Local local[kDeviceCount + 1];  // index 1 to 8
    std::set<HandleState*> handles;
    std::uint64_t nextHandleId = 1;
    std::vector<RequestFault> requestFaults;
    int openFaults[kDeviceCount + 1] = {};  // remaining refusals per device (index 0: every); < 0 always
    std::deque<LogEntry> log;
    LogFile logFile;
    std::vector<ClockThread*> finished;  // stopped clock threads still to be joined
    // The watcher that delivers other processes' signals to this one (shared store, POSIX).
    HANDLE watcher = nullptr;
    std::atomic<bool> watcherStop{false};

    struct Lock {
        explicit Lock(CRITICAL_SECTION* s) : section(s) { EnterCriticalSection(section); }
        ~Lock() { LeaveCriticalSection(section); }
        CRITICAL_SECTION* section;
    };

    // `lock`, and the store's lock while the store is shared.
    struct Guard {
        explicit Guard(Impl* owner) : impl(owner)
        {
            EnterCriticalSection(&impl->lock);
            impl->EnterStore();
        }
        ~Guard()
        {
            impl->LeaveStore();
            LeaveCriticalSection(&impl->lock);
        }
        Impl* impl;
    };

    Impl()
    {
        InitializeCriticalSection(&lock);
        InitializeCriticalSection(&loadLock);
        LayOutPrivate(store);
    }

    void EnterStore()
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

    void LeaveStore()
    {
        if (--storeDepth == 0 && os != nullptr)
            os->Unlock();
    }

    // ---- helpers, called under Guard ----

    StoredDevice* FindDevice(int number)
    {
        if (number < 1 || number > kDeviceCount || !store->devices[number].present)
            return nullptr;
        Sync(number);
        return &store->devices[number];
    }

    HandleState* FindHandle(HANDLE handle)
    {
        auto it = handles.find(static_cast<HandleState*>(handle));
        return it == handles.end() ? nullptr : *it;
    }

    // The device a handle was opened on, while it is still there and connected.
    StoredDevice* Connected(const HandleState& h)
    {
        StoredDevice* d = FindDevice(h.number);
        if (d == nullptr || d->instance != h.instance || d->removed)
            return nullptr;
        return d;
    }

    bool BelongsTo(const HandleState& h, int number) const
    {
        return h.number == number && number >= 1 && number <= kDeviceCount && store->devices[number].present &&
               h.instance == store->devices[number].instance;
    }

    void AddLog(LogEntry entry)
    {
        entry.sequence = store->header.nextSequence++;
        entry.pid = pid;
        logFile.Append(entry);
        if (log.size() >= kLogLimit)
            log.pop_front();
        log.push_back(std::move(entry));
    }

    static bool TakeFault(int* remaining)
    {
        if (*remaining == 0)
            return false;
        if (*remaining > 0)
            --*remaining;
        return true;
    }

    bool RequestRefused(const StoredDevice& d, int number, DWORD code)
    {
        const std::uint32_t count = std::min<std::uint32_t>(d.config.failCount, kMaxFailCodes);
        if (std::find(d.config.fail, d.config.fail + count, code) != d.config.fail + count)
            return true;
        for (RequestFault& fault : requestFaults) {
            if (fault.code == code && (fault.device == 0 || fault.device == number) && TakeFault(&fault.times))
                return true;
        }
        return false;
    }

    // A device object as it is when it is plugged in.
    void PlugDevice(int number, const StoredConfig& config)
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
    void Sync(int number)
    {
        StoredDevice& d = store->devices[number];
        Local& l = local[number];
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

    // Sets halted in this process's transfer blocks of the device and stops its clock;
    // the client learns of the halt at its next period event: give it one.
    void HaltHere(int number)
    {
        Local& l = local[number];
        l.halted = true;
        for (HandleState* h : handles) {
            if (h->mapped && BelongsTo(*h, number))
                StoreShared(&reinterpret_cast<TransferBlockHeader*>(h->map.block)->halted, 1);
        }
        HANDLE event = l.periodEvent;
        StopClock(number);
        if (event != nullptr)
            SetEvent(event);
    }

    // ---- clients kept in the store ----

    StoredClient* ClientOf(const HandleState& h, bool create)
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

    static void FreeIfIdle(StoredClient* c)
    {
        if (c != nullptr && !c->registered && !c->hasStatus)
            std::memset(c, 0, sizeof(*c));
    }

    // A closed handle takes its status and registration with it, as the kernel driver
    // drops what a closed handle stored.
    void DropClient(const HandleState& h)
    {
        if (StoredClient* c = ClientOf(h, false))
            std::memset(c, 0, sizeof(*c));
    }

    void DropClientsOf(int number)
    {
        for (StoredClient& c : store->clients) {
            if (c.used && c.device == number && c.instance != store->devices[number].instance)
                std::memset(&c, 0, sizeof(c));
        }
    }

    bool ClientOfDevice(const StoredClient& c, int number) const
    {
        return c.used && c.device == number && store->devices[number].present &&
               c.instance == store->devices[number].instance;
    }

    // Forgets the processes that ended (in any way) and what their handles stored.
    void PurgeDeparted()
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

    bool Attached(std::uint32_t processId) const
    {
        for (const StoredProcess& p : store->processes) {
            if (p.used && p.pid == processId)
                return true;
        }
        return false;
    }

    // Keeps the store's numbers within what the code indexes with, whatever a dead or
    // foreign writer left in it.
    void Validate()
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

    bool NewestStatus(int number, NxAsioStatusRecord* status, DWORD* owner = nullptr)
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
    LONG ClientActive(int number)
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

    // Signals the message (or removal) event of every client registered on the device, in
    // this process and in the others; `clientFlags` are raised for each of them first.
    // `except` (a handle of this process) is left out.
    void Announce(int number, bool removal, const HandleState* except = nullptr, DWORD clientFlags = 0)
    {
        for (HandleState* h : handles) {
            if (h == except || !h->registered || !BelongsTo(*h, number))
                continue;
            if (clientFlags != 0) {
                if (StoredClient* c = ClientOf(*h, false))
                    c->notifyFlags |= clientFlags;
            }
            HANDLE event = removal ? h->removalEvent : h->messageEvent;
            if (event != nullptr)
                SetEvent(event);
        }
        bool wake = false;
        for (StoredClient& c : store->clients) {
            if (c.pid == pid || !c.registered || !ClientOfDevice(c, number))
                continue;
            c.notifyFlags |= clientFlags;
            if (StoreOs::DeliversEvents()) {
                StoreOs::Deliver(c.pid, removal ? c.removalEvent : c.messageEvent);
            } else {
                (removal ? c.pendingRemoval : c.pendingMessage) = 1;
                wake = true;
            }
        }
        if (wake && os != nullptr)
            os->Wake();
    }

    // The watcher's round: signals what other processes announced to this one, and brings
    // this process's streams up to date.
    void Watch()
    {
        {
            Guard guard(this);
            for (StoredClient& c : store->clients) {
                if (!c.used || c.pid != pid || (!c.pendingMessage && !c.pendingRemoval))
                    continue;
                for (HandleState* h : handles) {
                    if (h->id != c.handleId || !h->registered)
                        continue;
                    if (c.pendingMessage && h->messageEvent != nullptr)
                        SetEvent(h->messageEvent);
                    if (c.pendingRemoval && h->removalEvent != nullptr)
                        SetEvent(h->removalEvent);
                }
                c.pendingMessage = 0;
                c.pendingRemoval = 0;
            }
            for (int n = 1; n <= kDeviceCount; ++n)
                Sync(n);
        }
        JoinFinished();
    }

    static DWORD WINAPI WatcherMain(LPVOID parameter)
    {
        Impl* impl = static_cast<Impl*>(parameter);
        while (!impl->watcherStop) {
            const std::uint32_t seen = __atomic_load_n(&impl->store->header.wakeSerial, __ATOMIC_ACQUIRE);
            impl->Watch();
            if (impl->watcherStop)
                break;
            // The timeout also covers a halt or removal made while no wake was sent.
            impl->os->WaitWake(seen, 200);
        }
        return 0;
    }

    void StartWatcher()
    {
        if (os == nullptr || StoreOs::DeliversEvents() || watcher != nullptr)
            return;
        watcherStop = false;
        watcher = CreateThread(nullptr, 0, WatcherMain, this, 0, nullptr);
    }

    // Called without `lock`.
    void StopWatcher()
    {
        HANDLE thread = nullptr;
        {
            Lock guard(&lock);
            thread = watcher;
            watcher = nullptr;
            if (thread != nullptr) {
                watcherStop = true;
                os->Wake();
            }
        }
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }

    // ---- attaching to the store of a configuration file ----

    // Called with `lock` held and no Guard active; no handle is open.
    bool Attach(const std::string& path, std::string* error)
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
            local[n] = Local();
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

    // Leaves the shared store (the last process discards it) and goes back to a private
    // one. Called with `lock` held, no Guard active, the watcher stopped.
    void DetachStore(bool registered)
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

    void CompleteMap(HandleState* h)
    {
        if (!h->mapped)
            return;
        h->mapped = false;
        if (h->map.overlapped != nullptr && h->map.overlapped->hEvent != nullptr)
            SetEvent(h->map.overlapped->hEvent);
        h->map = Mapping();
    }

    // Stops the period clock of a device; its thread is joined later, outside the lock.
    void StopClock(int number)
    {
        Local& l = local[number];
        l.clockRunning = false;
        l.periodEvent = nullptr;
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

    void StartClock(int number, HANDLE periodEvent, HandleState* owner)
    {
        StopClock(number);
        Local& l = local[number];
        l.clockRunning = true;
        l.halted = false;
        l.periodEvent = periodEvent;
        l.clockOwner = owner;
        l.period = 0;
        l.periodTimeMs = timeGetTime();
        store->devices[number].streamPid = pid;
        if (store->devices[number].config.manualClock)
            return;
        ClockThread* t = new ClockThread;
        t->impl = this;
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

    // Takes the stopped clock threads to join; call with `lock` held, join without it.
    std::vector<ClockThread*> TakeFinished()
    {
        std::vector<ClockThread*> taken;
        taken.swap(finished);
        return taken;
    }

    static void Join(const std::vector<ClockThread*>& threads)
    {
        for (ClockThread* t : threads) {
            WaitForSingleObject(t->thread, INFINITE);
            CloseHandle(t->thread);
            CloseHandle(t->stopEvent);
            delete t;
        }
    }

    void JoinFinished()
    {
        std::vector<ClockThread*> threads;
        {
            Lock guard(&lock);
            threads = TakeFinished();
        }
        Join(threads);
    }
    // ---- the period clock ----

    // The device's DMA into and out of the rings. It is not a C++ thread of the client and
    // cannot synchronise with it: when the client falls behind, the device reads or
    // writes a period the client is touching, which is an underrun (caught by the host's
    // sample checks), not a data race of the driver. So these accesses are left out of
    // ThreadSanitizer's view, and done bytewise through volatile so the compiler keeps
    // them out of the (intercepted) memcpy.
#if defined(__GNUC__)
    __attribute__((no_sanitize("thread")))
#endif
    static void DmaCopy(BYTE* to, const BYTE* from, size_t bytes)
    {
        volatile BYTE* out = to;
        const volatile BYTE* in = from;
        for (size_t i = 0; i < bytes; ++i)
            out[i] = in[i];
    }

#if defined(__GNUC__)
    __attribute__((no_sanitize("thread")))
#endif
    static void DmaPattern(BYTE* to, size_t bytes, int channel, LONG period, bool silence)
    {
        volatile BYTE* out = to;
        for (size_t i = 0; i < bytes; ++i)
            out[i] = silence ? 0 : CapturePatternByte(channel, period, i);
    }

    // One period of one mapped block: read playback period p of every output ring, write
    // capture period p of every input ring, then publish kernelPeriod = p + 1.
    void TransferPeriod(Mapping& m, const StoredConfig& config, LONG p)
    {
        auto* header = reinterpret_cast<TransferBlockHeader*>(m.block);
        const size_t bytes = m.periodBytes;
        const size_t ring = bytes * kRingPeriods;
        BYTE* rings = m.block + kTransferHeaderSize;
        const size_t at = static_cast<size_t>(p) * bytes;
        for (int j = 0; j < m.outputs; ++j)
            DmaCopy(m.playback.data() + j * bytes, rings + (m.inputs + j) * ring + at, bytes);
        for (int k = 0; k < m.inputs; ++k) {
            BYTE* capture = rings + k * ring + at;
            if (config.loopback && k < m.outputs)
                DmaCopy(capture, m.playback.data() + k * bytes, bytes);
            else
                DmaPattern(capture, bytes, k, p, config.loopback);
        }
        StoreShared(&header->kernelPeriod, (p + 1) % kRingPeriods);
    }

    void CompletePeriod(int number)
    {
        Local& l = local[number];
        for (HandleState* h : handles) {
            if (h->mapped && BelongsTo(*h, number))
                TransferPeriod(h->map, store->devices[number].config, l.period);
        }
        l.period = (l.period + 1) % kRingPeriods;
        l.periodTimeMs = timeGetTime();
        ++l.periodsCompleted;
    }

    // The lowest-numbered device whose clock runs drives the devices started with the
    // main flag 0 only (the other device objects of a multi-device client).
    bool DrivesOthers(int number) const
    {
        for (int n = 1; n < number; ++n) {
            if (store->devices[n].present && local[n].clockRunning)
                return false;
        }
        return true;
    }

    // `periods` periods of a clocked device (and the devices it drives), then one signal.
    void RunPeriods(int number, int periods, bool signal)
    {
        Local& l = local[number];
        const bool drives = DrivesOthers(number);
        for (int i = 0; i < periods; ++i) {
            CompletePeriod(number);
            if (!drives)
                continue;
            for (int n = 1; n <= kDeviceCount; ++n) {
                const StoredDevice& other = store->devices[n];
                if (n != number && other.present && !other.removed && local[n].marked && !local[n].clockRunning &&
                    !local[n].halted)
                    CompletePeriod(n);
            }
        }
        if (signal && l.periodEvent != nullptr) {
            __atomic_store_n(&l.lastSignalNs, PreciseNowNs(), __ATOMIC_RELEASE);
            __atomic_add_fetch(&l.signals, 1, __ATOMIC_RELEASE);
            SetEvent(l.periodEvent);
        }
    }

    // Period length of a clocked device: its mapped period (else the preferred buffer
    // size) at the running frequency, which any process may change.
    std::uint64_t PeriodNs(int number)
    {
        Guard guard(this);
        const StoredDevice* d = &store->devices[number];
        std::uint64_t frames = d->config.bufferSize.preferred > 0 ? d->config.bufferSize.preferred : 256;
        for (HandleState* h : handles) {
            if (h->mapped && BelongsTo(*h, number)) {
                frames = static_cast<std::uint64_t>(h->map.periodFrames);
                break;
            }
        }
        const std::uint64_t rate = d->runningRate != 0 ? d->runningRate : 48000;
        return frames * 1000000000ull / rate;
    }

    bool Tick(ClockThread* t, int periods)
    {
        Guard guard(this);
        Sync(t->number);  // a removal or halt from another process stops this clock
        const Local& l = local[t->number];
        if (t->stop || l.thread != t || !l.clockRunning)
            return false;
        RunPeriods(t->number, periods, true);
        return true;
    }

    // Sleeps until the absolute deadline, or until the clock is stopped.
    static void SleepUntil(ClockThread* t, std::uint64_t deadlineNs)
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

    static DWORD WINAPI ClockMain(LPVOID parameter)
    {
        ClockThread* t = static_cast<ClockThread*>(parameter);
        std::uint64_t next = PreciseNowNs();
        while (!t->stop) {
            const std::uint64_t periodNs = t->impl->PeriodNs(t->number);
            next += periodNs;
            SleepUntil(t, next);
            if (t->stop)
                break;
            const std::uint64_t now = PreciseNowNs();
            // Late wake-ups (a loaded machine, a debugger) complete the periods that fell
            // due meanwhile, as a device keeps running; beyond one ring the clock restarts.
            int due = 1;
            while (next + periodNs <= now && due < kRingPeriods) {
                next += periodNs;
                ++due;
            }
            if (next + periodNs <= now)
                next = now;
            if (!t->impl->Tick(t, due))
                break;
        }
        return 0;
    }

    // ---- requests, called under Guard ----

    bool MapBuffer(HandleState* h, StoredDevice* d, const std::vector<BYTE>& in, void* out, DWORD outSize,
                   OVERLAPPED* overlapped, Outcome* outcome)
    {
        NxMapBufferRecord input = ReadRecord<NxMapBufferRecord>(in);
        const StoredConfig& c = d->config;
        // 64-bit arithmetic with the period checked against the block before it is
        // multiplied further, so no layout can wrap the length check.
        const std::uint64_t channels = static_cast<std::uint64_t>(c.inputs) + static_cast<std::uint64_t>(c.outputs);
        const std::uint64_t periodBytes = static_cast<std::uint64_t>(input.periodFrames > 0 ? input.periodFrames : 0) *
                                          static_cast<std::uint64_t>(c.bytesPerSample > 0 ? c.bytesPerSample : 0);
        const bool fits = periodBytes <= outSize &&
                          kTransferHeaderSize + periodBytes * channels * kRingPeriods <= outSize;
        if (overlapped == nullptr || out == nullptr || h->mapped || input.periodFrames <= 0 ||
            c.bytesPerSample < 0 ||
            static_cast<std::int64_t>(input.ringFrames) != static_cast<std::int64_t>(input.periodFrames) * kRingPeriods ||
            !fits) {
            outcome->error = ERROR_INVALID_PARAMETER;
            return false;
        }
        h->mapped = true;
        h->map.overlapped = overlapped;
        h->map.block = static_cast<BYTE*>(out);
        h->map.periodFrames = input.periodFrames;
        h->map.length = outSize;
        h->map.periodBytes = static_cast<size_t>(periodBytes);
        h->map.inputs = c.inputs;
        h->map.outputs = c.outputs;
        h->map.playback.assign(static_cast<size_t>(periodBytes) * static_cast<size_t>(c.outputs), 0);
        if (c.completeMapAtOnce) {
            // Completed at once; the block stays in use until the release all the same.
            if (overlapped->hEvent != nullptr)
                SetEvent(overlapped->hEvent);
            return true;
        }
        outcome->error = ERROR_IO_PENDING;
        return false;
    }

    bool StartStream(HandleState* h, const std::vector<BYTE>& in)
    {
        NxStartStreamRecord record = ReadRecord<NxStartStreamRecord>(in);
        Local& l = local[h->number];
        l.marked = true;
        l.halted = false;
        l.period = 0;
        for (HandleState* mapped : handles) {
            if (mapped->mapped && BelongsTo(*mapped, h->number))
                StoreShared(&reinterpret_cast<TransferBlockHeader*>(mapped->map.block)->kernelPeriod, 0);
        }
        HANDLE event = WireToHandle(record.periodEvent);
        if (record.mainFlag == 1 && event != nullptr)
            StartClock(h->number, event, h);
        return true;
    }

    bool StopStream(int number, const std::vector<BYTE>& in)
    {
        NxStopStreamRecord record = ReadRecord<NxStopStreamRecord>(in);
        local[number].marked = false;
        if (record.mainFlag == 1)
            StopClock(number);
        return true;
    }

    // A new frequency setting. A change reaches the registered ASIO clients, except the
    // handle that made it, as a reset request: their buffers and latencies were made for
    // the old frequency.
    void SetRates(HandleState* h, StoredDevice* d, DWORD rate)
    {
        const bool changed = rate != d->rate;
        d->rate = rate;
        if (d->config.followsRateChange)
            d->runningRate = rate;
        if (changed)
            Announce(h->number, false, h, kNotifyResetRequest);
    }

    // Answers one request of known code and correct length into `reply` (which holds
    // the input on entry). False refuses the request with outcome->error.
    bool Answer(HandleState* h, StoredDevice* d, DWORD code, std::vector<BYTE>* reply, void* out, DWORD outSize,
                OVERLAPPED* overlapped, Outcome* outcome)
    {
        const StoredConfig& c = d->config;
        switch (code) {
        case IOCTL_NXKD_GET_DEVICE_READY:
            WriteRecord(reply, NxFlagRecord{c.ready});
            return true;
        case IOCTL_NXKD_GET_CLIENT_ACTIVE:
            WriteRecord(reply, NxFlagRecord{ClientActive(h->number)});
            return true;
        case IOCTL_NXKD_GET_KX_RUNNING:
            WriteRecord(reply, NxFlagRecord{c.kxRunning});
            return true;
        case IOCTL_NXKD_GET_DEVICE_INFO: {
            NxDeviceInfoRecord info = {};
            int length = std::snprintf(reinterpret_cast<char*>(info.info), sizeof(info.info),
                                       "BRIXEN Nxkd2650 simulated device %d", h->number);
            info.length = static_cast<ULONG>(length);
            WriteRecord(reply, info);
            return true;
        }
        case IOCTL_NXKD_GET_STREAM_LAYOUT: {
            NxStreamLayoutRecord layout = {};
            layout.outputs = static_cast<BYTE>(c.outputs);
            layout.inputs = static_cast<BYTE>(c.inputs);
            WriteRecord(reply, layout);
            return true;
        }
        case IOCTL_NXKD_GET_SAMPLE_SIZE:
            WriteRecord(reply, NxValueRecord{0, c.bytesPerSample});
            return true;
        case IOCTL_NXKD_GET_BUFFER_SIZE_INFO:
            WriteRecord(reply, c.bufferSize);
            return true;
        case IOCTL_NXKD_GET_LATENCY_INFO:
            WriteRecord(reply, NxLatencyRecord{0, c.inputLatency, c.outputLatency});
            return true;
        case IOCTL_NXKD_SET_INPUT_OPTION:
            d->inputOption = ReadRecord<NxValueRecord>(*reply).value;
            return true;
        case IOCTL_NXKD_GET_SETTINGS: {
            NxSettingsRecord settings = d->settings;
            settings.status = 1;
            WriteRecord(reply, settings);
            return true;
        }
        case IOCTL_NXKD_SET_SETTINGS: {
            NxSettingsRecord settings = ReadRecord<NxSettingsRecord>(*reply);
            settings.status = 0;
            // A new record reaches the registered ASIO clients as a notification that needs
            // no action: the ASIO driver reads the latency level again at its next
            // createBuffers, and a running stream keeps the buffers it has.
            const bool changed = std::memcmp(&settings, &d->settings, sizeof(settings)) != 0;
            d->settings = settings;
            if (changed)
                Announce(h->number, false, h, kNotifyNoAction);
            settings.status = c.verdict;
            WriteRecord(reply, settings);
            return true;
        }
        case IOCTL_NXKD_GET_SAMPLE_RATE:
        case IOCTL_NXKD_ASIO_GET_SAMPLE_RATE:
            WriteRecord(reply, NxValueRecord{0, static_cast<LONG>(d->rate)});
            return true;
        case IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE:
            WriteRecord(reply, NxValueRecord{0, static_cast<LONG>(d->runningRate)});
            return true;
        case IOCTL_NXKD_ASIO_CAN_SAMPLE_RATE: {
            NxRateRecord record = ReadRecord<NxRateRecord>(*reply);
            const DWORD asked = static_cast<DWORD>(record.rate);
            if (!RateOffered(c, asked))
                record.rate = asked != d->rate ? static_cast<LONG>(d->rate) : 0;
            WriteRecord(reply, record);
            return true;
        }
        case IOCTL_NXKD_ASIO_SET_SAMPLE_RATE: {
            NxRateRecord record = ReadRecord<NxRateRecord>(*reply);
            if (!RateOffered(c, static_cast<DWORD>(record.rate))) {
                outcome->error = ERROR_INVALID_PARAMETER;
                return false;
            }
            SetRates(h, d, static_cast<DWORD>(record.rate));
            return true;
        }
        case IOCTL_NXKD_SET_SAMPLE_RATE: {
            NxValueRecord record = ReadRecord<NxValueRecord>(*reply);
            if (!RateOffered(c, static_cast<DWORD>(record.value))) {
                outcome->error = ERROR_INVALID_PARAMETER;
                return false;
            }
            SetRates(h, d, static_cast<DWORD>(record.value));
            return true;
        }
        case IOCTL_NXKD_QUERY_SAMPLE_RATE: {
            NxRateRecord record = ReadRecord<NxRateRecord>(*reply);
            record.flag = RateOffered(c, static_cast<DWORD>(record.rate)) ? 1 : 0;
            WriteRecord(reply, record);
            return true;
        }
        case IOCTL_NXKD_GET_CLOCK_STATUS: {
            NxClockStatusRecord record = {};
            record.runningRate = static_cast<LONG>(d->runningRate);
            record.rateSetting = static_cast<LONG>(d->rate);
            record.externalClock = c.externalClock;
            record.clockLocked = c.clockLocked;
            WriteRecord(reply, record);
            return true;
        }
        case IOCTL_NXKD_SET_ASIO_STATUS: {
            StoredClient* client = ClientOf(*h, true);
            if (client == nullptr) {
                outcome->error = ERROR_NOT_ENOUGH_MEMORY;
                return false;
            }
            client->status = ReadRecord<NxAsioStatusRecord>(*reply);
            client->hasStatus = 1;
            client->statusOrder = store->header.nextStatusOrder++;
            return true;
        }
        case IOCTL_NXKD_GET_ASIO_STATUS: {
            NxAsioStatusRecord status = {};
            NewestStatus(h->number, &status);
            status.reserved0 = 0;
            WriteRecord(reply, status);
            return true;
        }
        case IOCTL_NXKD_REGISTER_EVENTS: {
            NxEventRegistration record = ReadRecord<NxEventRegistration>(*reply);
            h->registered = true;
            h->messageEvent = WireToHandle(record.messageEvent);
            h->removalEvent = WireToHandle(record.removalEvent);
            // Kept in the store too: the mark of an active client, and the events that
            // other processes' announcements reach.
            if (StoredClient* client = ClientOf(*h, true)) {
                client->registered = 1;
                client->messageEvent = record.messageEvent;
                client->removalEvent = record.removalEvent;
            }
            return true;
        }
        case IOCTL_NXKD_UNREGISTER_EVENTS:
            h->registered = false;
            h->messageEvent = nullptr;
            h->removalEvent = nullptr;
            if (StoredClient* client = ClientOf(*h, false)) {
                client->registered = 0;
                client->messageEvent = 0;
                client->removalEvent = 0;
                client->pendingMessage = 0;
                client->pendingRemoval = 0;
                FreeIfIdle(client);
            }
            return true;
        case IOCTL_NXKD_ASIO_GET_NOTIFICATION: {
            DWORD flags = d->notifyFlags;
            d->notifyFlags = 0;
            if (StoredClient* client = ClientOf(*h, false)) {
                flags |= client->notifyFlags;
                client->notifyFlags = 0;
            }
            WriteRecord(reply, NxValueRecord{0, static_cast<LONG>(flags)});
            return true;
        }
        case IOCTL_NXKD_START_STREAM:
            return StartStream(h, *reply);
        case IOCTL_NXKD_STOP_STREAM:
            return StopStream(h->number, *reply);
        case IOCTL_NXKD_GET_STREAM_POSITION: {
            NxStreamPositionRecord record = ReadRecord<NxStreamPositionRecord>(*reply);
            record.kernelTimeMs = local[h->number].periodTimeMs;
            record.kernelPeriod = static_cast<ULONG>(local[h->number].period);
            WriteRecord(reply, record);
            return true;
        }
        case IOCTL_NXKD_RELEASE_BUFFER:
            CompleteMap(h);
            return true;
        case IOCTL_NXKD_MAP_BUFFER:
            return MapBuffer(h, d, *reply, out, outSize, overlapped, outcome);
        default:
            outcome->error = ERROR_INVALID_PARAMETER;
            return false;
        }
    }

    bool AnyHandle(int number) const
    {
        for (const HandleState* h : handles) {
            if (BelongsTo(*h, number))
                return true;
        }
        return false;
    }

    Outcome Request(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                    OVERLAPPED* overlapped)
    {
        Outcome outcome;
        LogEntry entry{0, 0, LogEntry::Request, code, {}, {}, false};
        if (in != nullptr && inSize != 0)
            entry.in.assign(static_cast<BYTE*>(in), static_cast<BYTE*>(in) + inSize);
        HandleState* h = FindHandle(handle);
        const long size = RecordSize(code);
        StoredDevice* d = h != nullptr ? Connected(*h) : nullptr;
        if (h == nullptr) {
            outcome.error = ERROR_INVALID_HANDLE;
        } else if (size < 0) {
            outcome.error = ERROR_INVALID_PARAMETER;
        } else if (!LengthsMatch(code, size, in, inSize, out, outSize)) {
            outcome.error = ERROR_INVALID_PARAMETER;
        } else if (d == nullptr && code != IOCTL_NXKD_RELEASE_BUFFER) {
            outcome.error = ERROR_DEVICE_NOT_CONNECTED;
        } else if (d != nullptr && RequestRefused(*d, h->number, code)) {
            // A refused release still ends the mapping: the client waits for it without limit.
            if (code == IOCTL_NXKD_RELEASE_BUFFER)
                CompleteMap(h);
            outcome.error = ERROR_GEN_FAILURE;
        } else if (d == nullptr) {
            CompleteMap(h);  // release on a removed device
            outcome.result = TRUE;
        } else {
            std::vector<BYTE> reply = entry.in;
            bool ok = Answer(h, d, code, &reply, out, outSize, overlapped, &outcome);
            if (ok && code != IOCTL_NXKD_MAP_BUFFER) {
                if (size > 0)
                    std::memcpy(out, reply.data(), static_cast<size_t>(size));
                outcome.returned = static_cast<DWORD>(size);
                entry.out = reply;
                if (overlapped != nullptr && overlapped->hEvent != nullptr)
                    SetEvent(overlapped->hEvent);
            }
            outcome.result = ok ? TRUE : FALSE;
            // A pending mapping is accepted: logged as ok.
            entry.ok = ok || outcome.error == ERROR_IO_PENDING;
        }
        if (h != nullptr)
            entry.device = h->number;
        if (outcome.result)
            entry.ok = true;
        AddLog(std::move(entry));
        return outcome;
    }

    static bool LengthsMatch(DWORD code, long size, void* in, DWORD inSize, void* out, DWORD outSize)
    {
        if (static_cast<long>(inSize) != size || (size > 0 && in == nullptr))
            return false;
        if (code == IOCTL_NXKD_MAP_BUFFER)
            return true;  // the block length is checked against the layout
        return static_cast<long>(outSize) == size && (size == 0 || out != nullptr);
    }

    template <typename Char>
    HANDLE OpenPath(const Char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, DWORD* error)
    {
        const int number = DeviceNumberOfPath(path);
        LogEntry entry{0, number, LogEntry::Open, 0, {}, {}, false};
        HANDLE result = INVALID_HANDLE_VALUE;
        StoredDevice* d = FindDevice(number);
        if (number == 0 || d == nullptr) {
            *error = ERROR_FILE_NOT_FOUND;
        } else if (access != (GENERIC_READ | GENERIC_WRITE) || share != 0 || disposition != OPEN_EXISTING ||
                   flags != FILE_FLAG_OVERLAPPED) {
            *error = ERROR_INVALID_PARAMETER;
        } else if (d->removed) {
            *error = ERROR_DEVICE_NOT_CONNECTED;
        } else if (TakeFault(&openFaults[number]) || TakeFault(&openFaults[0])) {
            *error = ERROR_GEN_FAILURE;
        } else {
            HandleState* h = new HandleState;
            h->number = number;
            h->instance = d->instance;
            h->id = nextHandleId++;
            handles.insert(h);
            result = h;
            entry.ok = true;
            *error = ERROR_SUCCESS;
        }
        AddLog(std::move(entry));
        return result;
    }

    // Attaches to the store of the file named by NXKD_SIM at the first open, unless the
    // simulator was configured in code.
    void LoadAtFirstUse()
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

    // Stops every clock thread of this process.
    void StopAllClocks()
    {
        {
            Guard guard(this);
            for (int n = 1; n <= kDeviceCount; ++n)
                StopClock(n);
        }
        JoinFinished();
    }
};

namespace {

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
        instance = new Simulator();
        std::atexit(StopClocksAtExit);
        return instance;
    }();
    return *created;
}

Simulator::Simulator() : impl(new Impl)
{
    // Makes the platform create its objects before the exit handler is registered, so
    // that they outlive it.
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (probe != nullptr)
        CloseHandle(probe);
}

Simulator::~Simulator()
{
    impl->StopAllClocks();
    delete impl;
}

void Simulator::Reset()
{
    impl->StopWatcher();
    {
        Impl::Guard guard(impl);
        for (int n = 1; n <= kDeviceCount; ++n)
            impl->StopClock(n);
        // A client still waiting for its mapping must not wait forever.
        for (Impl::HandleState* h : impl->handles) {
            impl->CompleteMap(h);
            impl->DropClient(*h);
            delete h;
        }
        impl->handles.clear();
        impl->requestFaults.clear();
        std::fill(std::begin(impl->openFaults), std::end(impl->openFaults), 0);
        impl->log.clear();
        impl->logFile.Reopen();
        impl->configured = true;
    }
    {
        Impl::Lock guard(&impl->lock);
        impl->DetachStore(true);
        LayOutPrivate(impl->store);
        for (int n = 1; n <= kDeviceCount; ++n)
            impl->local[n] = Impl::Local();
    }
    impl->JoinFinished();
}

bool Simulator::AttachShared(const std::string& configPath, std::string* error)
{
    Reset();
    std::string message;
    bool attached;
    {
        Impl::Lock guard(&impl->lock);
        attached = impl->Attach(configPath, &message);
    }
    if (!attached && error != nullptr)
        *error = message;
    return attached;
}

bool Simulator::IsShared()
{
    Impl::Lock guard(&impl->lock);
    return impl->os != nullptr;
}

void Simulator::AddDevice(int number, const DeviceConfig& config)
{
    if (number < 1 || number > kDeviceCount)
        return;
    {
        Impl::Guard guard(impl);
        impl->configured = true;
        impl->PlugDevice(number, ToStored(config));
    }
    impl->JoinFinished();
}

PlugResult Simulator::Plug(int number)
{
    if (number < 1 || number > kDeviceCount)
        return PlugResult::NoSuchDevice;
    Impl::Guard guard(impl);
    StoredDevice& d = impl->store->devices[number];
    if (d.present && !d.removed)
        return PlugResult::AlreadyPlugged;
    // A device plugged in again starts as the configuration made it; one never
    // configured is the default device.
    const StoredConfig config = d.present ? d.config : ToStored(DeviceConfig());
    impl->PlugDevice(number, config);
    return PlugResult::Plugged;
}

void Simulator::FailRequest(DWORD code, int device, int times)
{
    Impl::Lock guard(&impl->lock);
    impl->requestFaults.push_back({code, device, times});
}

void Simulator::FailOpen(int number, int times)
{
    if (number < 0 || number > kDeviceCount)
        return;
    Impl::Lock guard(&impl->lock);
    impl->openFaults[number] = times;
}

void Simulator::ClearFaults()
{
    Impl::Lock guard(&impl->lock);
    impl->requestFaults.clear();
    std::fill(std::begin(impl->openFaults), std::end(impl->openFaults), 0);
}

bool Simulator::SetReady(int number, LONG ready)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d != nullptr)
        d->config.ready = ready;
    return d != nullptr;
}

bool Simulator::SetKxRunning(int number, LONG running)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d != nullptr)
        d->config.kxRunning = running;
    return d != nullptr;
}

bool Simulator::SetClientActive(int number, LONG active)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d != nullptr)
        d->config.clientActive = active;
    return d != nullptr;
}

bool Simulator::SetVerdict(int number, LONG verdict)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d != nullptr)
        d->config.verdict = verdict;
    return d != nullptr;
}

bool Simulator::SetClockStatus(int number, BYTE externalClock, BYTE clockLocked)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d != nullptr) {
        d->config.externalClock = externalClock;
        d->config.clockLocked = clockLocked;
    }
    return d != nullptr;
}

bool Simulator::SetRunningRate(int number, DWORD rate)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d != nullptr)
        d->runningRate = rate;
    return d != nullptr;
}

bool Simulator::SetStreamLayout(int number, int inputs, int outputs)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d != nullptr) {
        d->config.inputs = std::max(0, std::min(inputs, 255));
        d->config.outputs = std::max(0, std::min(outputs, 255));
    }
    return d != nullptr;
}

bool Simulator::Notify(int number, DWORD flags)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d == nullptr || d->removed)
        return false;
    d->notifyFlags |= flags;
    impl->Announce(number, false);
    return true;
}

bool Simulator::Remove(int number)
{
    {
        Impl::Guard guard(impl);
        StoredDevice* d = impl->FindDevice(number);
        if (d == nullptr || d->removed)
            return false;
        d->removed = 1;
        impl->Sync(number);  // this process's stream on it ends
        impl->Announce(number, true);
    }
    impl->JoinFinished();
    return true;
}

bool Simulator::Halt(int number)
{
    {
        Impl::Guard guard(impl);
        StoredDevice* d = impl->FindDevice(number);
        if (d == nullptr)
            return false;
        // The process that runs the stream acts on it (this one at once).
        ++d->haltSerial;
        impl->Sync(number);
        if (impl->os != nullptr)
            impl->os->Wake();
    }
    impl->JoinFinished();
    return true;
}

void Simulator::Advance(int number, int periods, bool signal)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    if (d == nullptr || d->removed || !impl->local[number].clockRunning)
        return;
    impl->RunPeriods(number, std::max(periods, 0), signal);
}

bool Simulator::WaitCaughtUp(int number, DWORD timeoutMs)
{
    const DWORD start = timeGetTime();
    for (;;) {
        {
            Impl::Guard guard(impl);
            if (impl->FindDevice(number) == nullptr)
                return false;
            bool caughtUp = true;
            for (Impl::HandleState* h : impl->handles) {
                if (h->mapped && impl->BelongsTo(*h, number) &&
                    LoadShared(&reinterpret_cast<TransferBlockHeader*>(h->map.block)->clientPeriod) !=
                        impl->local[number].period)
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
    Impl::Guard guard(impl);
    if (impl->FindDevice(number) == nullptr)
        return nullptr;
    for (Impl::HandleState* h : impl->handles) {
        if (h->mapped && impl->BelongsTo(*h, number)) {
            if (length != nullptr)
                *length = h->map.length;
            return h->map.block;
        }
    }
    return nullptr;
}

std::uint64_t Simulator::LastSignalNs(int number, std::uint64_t* signals)
{
    if (number < 1 || number > kDeviceCount)
        return 0;
    Impl::Local& l = impl->local[number];
    if (signals != nullptr)
        *signals = __atomic_load_n(&l.signals, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&l.lastSignalNs, __ATOMIC_ACQUIRE);
}

std::vector<LogEntry> Simulator::Log()
{
    Impl::Lock guard(&impl->lock);
    return std::vector<LogEntry>(impl->log.begin(), impl->log.end());
}

void Simulator::ClearLog()
{
    Impl::Lock guard(&impl->lock);
    impl->log.clear();
}

int Simulator::OpenHandles(int number)
{
    Impl::Guard guard(impl);
    if (impl->FindDevice(number) == nullptr)
        return 0;
    int count = 0;
    for (Impl::HandleState* h : impl->handles)
        count += impl->BelongsTo(*h, number) ? 1 : 0;
    return count;
}

bool Simulator::IsStreaming(int number)
{
    Impl::Guard guard(impl);
    return impl->FindDevice(number) != nullptr && (impl->local[number].marked || impl->local[number].clockRunning);
}

bool Simulator::IsMapped(int number)
{
    Impl::Guard guard(impl);
    if (impl->FindDevice(number) == nullptr)
        return false;
    for (Impl::HandleState* h : impl->handles) {
        if (h->mapped && impl->BelongsTo(*h, number))
            return true;
    }
    return false;
}

LONG Simulator::KernelPeriod(int number)
{
    Impl::Guard guard(impl);
    return impl->FindDevice(number) != nullptr ? impl->local[number].period : 0;
}

std::uint64_t Simulator::PeriodsCompleted(int number)
{
    Impl::Guard guard(impl);
    return impl->FindDevice(number) != nullptr ? impl->local[number].periodsCompleted : 0;
}

NxSettingsRecord Simulator::Settings(int number)
{
    Impl::Guard guard(impl);
    StoredDevice* d = impl->FindDevice(number);
    NxSettingsRecord settings = {};
    if (d != nullptr)
        settings = d->settings;
    return settings;
}

bool Simulator::AsioStatus(int number, NxAsioStatusRecord* status)
{
    Impl::Guard guard(impl);
    return impl->FindDevice(number) != nullptr && impl->NewestStatus(number, status);
}

std::vector<DeviceState> Simulator::Devices()
{
    Impl::Guard guard(impl);
    impl->PurgeDeparted();
    std::vector<DeviceState> states;
    for (int n = 1; n <= kDeviceCount; ++n) {
        StoredDevice* d = impl->FindDevice(n);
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
        s.latencyLevel = d->settings.latencyLevel;
        s.verdict = d->config.verdict;
        s.clientActive = impl->ClientActive(n);
        s.kxRunning = d->config.kxRunning;
        s.externalClock = d->config.externalClock;
        s.clockLocked = d->config.clockLocked;
        s.notifyFlags = d->notifyFlags;
        s.streamPid = d->streamPid;
        s.hasStatus = impl->NewestStatus(n, &s.status, &s.statusPid);
        for (const StoredClient& c : impl->store->clients) {
            if (c.registered && impl->ClientOfDevice(c, n))
                s.clientPids.push_back(c.pid);
        }
        states.push_back(s);
    }
    return states;
}

std::vector<DWORD> Simulator::Processes()
{
    Impl::Guard guard(impl);
    impl->PurgeDeparted();
    std::vector<DWORD> pids;
    for (const StoredProcess& p : impl->store->processes) {
        if (p.used)
            pids.push_back(p.pid);
    }
    return pids;
}

HANDLE Simulator::Open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    impl->LoadAtFirstUse();
    DWORD error = ERROR_SUCCESS;
    HANDLE handle;
    {
        Impl::Guard guard(impl);
        handle = impl->OpenPath(path, access, share, disposition, flags, &error);
    }
    impl->JoinFinished();
    SetLastError(error);
    return handle;
}

HANDLE Simulator::OpenW(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    impl->LoadAtFirstUse();
    DWORD error = ERROR_SUCCESS;
    HANDLE handle;
    {
        Impl::Guard guard(impl);
        handle = impl->OpenPath(path, access, share, disposition, flags, &error);
    }
    impl->JoinFinished();
    SetLastError(error);
    return handle;
}

BOOL Simulator::Control(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned, OVERLAPPED* overlapped)
{
    Impl::Outcome outcome;
    {
        Impl::Guard guard(impl);
        outcome = impl->Request(handle, code, in, inSize, out, outSize, overlapped);
    }
    impl->JoinFinished();
    if (returned != nullptr)
        *returned = outcome.returned;
    SetLastError(outcome.error);
    return outcome.result;
}

BOOL Simulator::Close(HANDLE handle)
{
    {
        Impl::Guard guard(impl);
        Impl::HandleState* h = impl->FindHandle(handle);
        LogEntry entry{0, h != nullptr ? h->number : 0, LogEntry::Close, 0, {}, {}, h != nullptr};
        impl->AddLog(std::move(entry));
        if (h == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        impl->CompleteMap(h);
        impl->handles.erase(h);
        impl->DropClient(*h);
        const int number = h->number;
        if (impl->FindDevice(number) != nullptr && impl->BelongsTo(*h, number)) {
            Impl::Local& l = impl->local[number];
            // The stream of a client that went away without stopping it ends with it.
            if (l.clockOwner == h) {
                impl->StopClock(number);
                l.marked = false;
            }
            if (!impl->AnyHandle(number))
                l.marked = false;
        }
        delete h;
    }
    impl->JoinFinished();
    return TRUE;
}

}  // namespace nxsim
