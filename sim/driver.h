// The simulated kernel driver's own data: what a kernel driver keeps in its device
// extensions and globals. One object per process (TheDriver()); each of its jobs is
// defined in a file of its own:
//   device_state.cpp      the device objects in their store (private or shared), the
//                         handles' stored clients, loading the NXKD_SIM file
//   request_engine.cpp    the entry points of request_engine.h: handles, checks, log
//   request_handlers.cpp  one handler per request code, and the dispatch table
//   period_clock.cpp      the period clock and the transfer of the rings
//   announcements.cpp     signalling clients' events, in this process and in others
//   fault_injection.cpp   refused opens and requests
//   sim_log.cpp           the request log
#pragma once

#include "nxkd_sim.h"
#include "request_engine.h"
#include "shared_store.h"
#include "sim_internal.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace nxsim {

constexpr int kDeviceCount = 8;

// A transfer block handed over with IOCTL_NXKD_MAP_BUFFER, with the layout it was mapped
// for (later layout changes do not resize a mapped block).
struct Mapping {
    MappingRequest* request = nullptr;  // the transport's request; reaches the block
    LONG periodFrames = 0;              // N
    size_t periodBytes = 0;             // N x B: one period of one channel
    int inputs = 0;
    int outputs = 0;
    std::vector<BYTE> playback;  // the period just read from every output ring
    std::vector<BYTE> capture;   // one period of one capture ring, when it is not a loopback
    DWORD length = 0;            // the output length the client handed over
};

// What the driver keeps for one open handle (the file object's context). Its ASIO status
// and registration are kept in the store too (StoredClient).
struct HandleContext {
    int number = 0;
    std::uint64_t instance = 0;  // the device instance it was opened on
    std::uint64_t id = 0;        // names its StoredClient
    std::uint32_t pid = 0;       // the process that opened it: its events live there
    bool registered = false;
    NxHandle64 messageEvent = 0;  // in process `pid`
    NxHandle64 removalEvent = 0;
    bool mapped = false;
    Mapping map;
};

struct Driver;

// The thread of a real-time period clock. `stop` is read without the lock; `stopEvent`
// (manual reset) wakes the thread when it is set.
struct ClockThread {
    Driver* driver = nullptr;
    int number = 0;
    std::atomic<bool> stop{false};
    HANDLE stopEvent = nullptr;
    HANDLE thread = nullptr;
};

// What belongs to this process for one device object: its stream and the period clock of
// its mappings, and what it last saw of the stored device.
struct LocalDevice {
    bool marked = false;        // started with the main flag 0 and not stopped
    bool clockRunning = false;  // started with the main flag 1 and a period event
    bool halted = false;
    NxHandle64 periodEvent = 0;  // in process `periodPid`
    std::uint32_t periodPid = 0;
    // periodEvent as a handle of this process, duplicated once at the clock's start when
    // periodPid is another process (a kernel-mode transport): 0 otherwise.
    NxHandle64 periodHeld = 0;
    HandleContext* clockOwner = nullptr;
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

struct Driver {
    Driver();

    // Lock order: `lock`, then the store's lock (taken with it by Guard, only when the
    // store is shared). `lock` guards everything of this process below: `local`, handles,
    // faults, the log, the log file, `store` and `os`; the store's lock guards the store's
    // contents across processes. `lock` is recursive; it is held while client events are
    // signalled (SetEvent does not block) and while a transport's MappingRequest is called,
    // but never while sleeping or while waiting for a clock thread or the watcher to end.
    CRITICAL_SECTION lock;
    // `loadLock` serialises the automatic configuration at the first open; taken before `lock`.
    CRITICAL_SECTION loadLock;
    int storeDepth = 0;  // Guards nested in this process (the store's lock is not recursive)
    bool configured = false;
    std::unique_ptr<Store> privateStore{new Store};
    Store* store = privateStore.get();
    StoreOs* os = nullptr;  // set while the store is shared
    const std::uint32_t pid = StoreOs::CurrentPid();
    LocalDevice local[kDeviceCount + 1];  // index 1 to 8
    std::set<HandleContext*> handles;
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
        explicit Guard(Driver* owner) : driver(owner)
        {
            EnterCriticalSection(&driver->lock);
            driver->EnterStore();
        }
        ~Guard()
        {
            driver->LeaveStore();
            LeaveCriticalSection(&driver->lock);
        }
        Driver* driver;
    };

    // ---- device_state.cpp: the device objects and their store (under Guard) ----
    void EnterStore();
    void LeaveStore();
    StoredDevice* FindDevice(int number);
    HandleContext* FindHandle(HandleContext* context);
    StoredDevice* Connected(const HandleContext& h);  // while it is still there and connected
    bool BelongsTo(const HandleContext& h, int number) const;
    bool AnyHandle(int number) const;
    void PlugDevice(int number, const StoredConfig& config);
    void Sync(int number);
    StoredClient* ClientOf(const HandleContext& h, bool create);
    static void FreeIfIdle(StoredClient* c);
    void DropClient(const HandleContext& h);
    void DropClientsOf(int number);
    bool ClientOfDevice(const StoredClient& c, int number) const;
    void PurgeDeparted();
    bool Attached(std::uint32_t processId) const;
    void Validate();
    bool NewestStatus(int number, NxAsioStatusRecord* status, DWORD* owner = nullptr);
    LONG ClientActive(int number);
    // Attaching to and leaving the store of a configuration file: called with `lock` held
    // and no Guard active.
    bool Attach(const std::string& path, std::string* error);
    void DetachStore(bool registered);
    void LoadAtFirstUse();  // takes both locks itself

    // ---- request_engine.cpp ----
    void CompleteMap(HandleContext* h, MappingRequest::End why);

    // ---- period_clock.cpp ----
    void StartClock(int number, NxHandle64 periodEvent, std::uint32_t eventPid, HandleContext* owner);
    void StopClock(int number);  // its thread is joined later, outside the lock
    void HaltHere(int number);
    void RunPeriods(int number, int periods, bool signal);
    std::uint64_t PeriodNs(int number);
    std::uint64_t PeriodNsHeld(int number);  // with the Guard held
    void JoinFinished();  // without `lock`
    void StopAllClocks();

    // ---- announcements.cpp ----
    void Announce(int number, bool removal, const HandleContext* except = nullptr, DWORD clientFlags = 0);
    void StartWatcher();
    void StopWatcher();  // without `lock`
    void Watch();

    // ---- fault_injection.cpp ----
    bool RequestRefused(const StoredDevice& d, int number, DWORD code);
    bool OpenRefused(int number);

    // ---- sim_log.cpp ----
    void AddLog(LogEntry entry, std::uint32_t requester);
};

// One request as its handler sees it (request_handlers.cpp).
struct Request {
    Driver& driver;
    HandleContext& handle;
    StoredDevice& device;
    std::vector<BYTE>& reply;  // the input on entry, the answer on return (the record's length)
    void* out;                 // the output buffer (the transfer block of a mapping)
    DWORD outSize;
    MappingRequest* mapping;   // given with IOCTL_NXKD_MAP_BUFFER when it may pend
    DWORD error;               // why a handler refused (ERROR_IO_PENDING: kept pending)
};

// Answers a request of its code and checked length; false refuses it with `error`.
typedef bool (*RequestHandler)(Request& request);

struct DispatchEntry {
    DWORD code;
    DWORD recordSize;  // the record length the code travels with, in and out
    RequestHandler handler;
};

// The dispatch table's entry for a request code; null for a code the driver does not know.
const DispatchEntry* FindDispatchEntry(DWORD code);

// The one driver of this process; created at first use and never destroyed (clock threads
// and late clients must never meet a destroyed driver).
Driver& TheDriver();

// Signals event `event` of process `pid` (the one place that knows how to reach another
// process's event); nothing for 0.
void SignalClientEvent(std::uint32_t pid, NxHandle64 event);

// The configuration a device keeps in the store.
StoredConfig ToStored(const DeviceConfig& config);
// A private store as a fresh process has it.
void LayOutPrivate(Store* store);

}  // namespace nxsim
