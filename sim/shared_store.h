// What the simulated kernel driver keeps per device object, laid out so that every
// process of the user can map the same bytes: fixed-width fields only, no pointers, and the
// same layout in the 32- and 64-bit builds (a 32-bit host and a 64-bit settings program
// share one store under Wine).
#pragma once

#include "nxkd_requests.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace nxsim {

constexpr std::uint32_t kStoreMagic = 0x4D53584E;  // "NXSM"
// Part of the store's name too: a program of another version never opens this layout.
constexpr std::uint32_t kStoreVersion = 2;
constexpr int kStoreDevices = 8;
constexpr int kMaxRates = 32;
constexpr int kMaxFailCodes = 32;
constexpr int kMaxProcesses = 32;
constexpr int kMaxClients = 128;

// A device's configuration as the NXKD_SIM file gave it (DeviceConfig without vectors).
struct StoredConfig {
    std::int32_t ready;
    std::uint32_t sampleRate;
    std::uint32_t rateCount;
    std::uint32_t rates[kMaxRates];
    std::int32_t bytesPerSample;
    std::int32_t inputs;
    std::int32_t outputs;
    NxBufferSizeRecord bufferSize;
    std::int32_t inputLatency;
    std::int32_t outputLatency;
    std::int32_t latencyLevel;
    std::int32_t verdict;
    std::int32_t clientActive;  // forced answer; 0: registered clients decide
    std::int32_t kxRunning;
    std::uint8_t loopback;
    std::uint8_t manualClock;
    std::uint8_t followsRateChange;
    std::uint8_t completeMapAtOnce;
    std::uint8_t externalClock;
    std::uint8_t clockLocked;
    std::uint8_t reserved[2];
    std::uint32_t failCount;
    std::uint32_t fail[kMaxFailCodes];
};

// One device object: what every process sees.
struct StoredDevice {
    std::uint32_t present;
    std::uint32_t removed;
    alignas(8) std::uint64_t instance;  // changes when the device is replaced, so old handles die
    StoredConfig config;
    std::uint32_t rate;         // the frequency setting
    std::uint32_t runningRate;  // what the unit runs at
    NxSettingsRecord settings;
    std::int32_t inputOption;
    std::uint32_t notifyFlags;  // raised from outside, for every registered client
    std::uint32_t haltSerial;   // each halt counts one up; the streaming process acts on it
    std::uint32_t streamPid;    // the process whose clock runs the stream (0: none)
};

// A process attached to the store.
struct StoredProcess {
    std::uint32_t used;
    std::uint32_t pid;
    alignas(8) std::uint64_t stamp;  // start time, so that a reused process id is not taken for it
};

// One handle that registered events or stored an ASIO status.
struct StoredClient {
    std::uint32_t used;
    std::uint32_t pid;
    alignas(8) std::uint64_t handleId;  // unique within its process
    std::uint64_t instance;
    std::uint64_t statusOrder;  // newer status stores have larger values
    std::int32_t device;
    std::int32_t registered;
    std::int32_t hasStatus;
    std::uint32_t notifyFlags;  // raised by requests of other handles, for this client only
    NxHandle64 messageEvent;    // valid in process `pid`
    NxHandle64 removalEvent;
    std::uint32_t pendingMessage;  // signals waiting for the owner's watcher (POSIX)
    std::uint32_t pendingRemoval;
    NxAsioStatusRecord status;
    // The process the events are valid in: `pid`, unless the engine serves clients of other
    // processes (the kernel-mode test driver), where it is the client's.
    std::uint32_t eventPid;
    std::uint32_t reserved;
};

struct StoreHeader {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t ready;  // the creator finished laying it out
    alignas(8) std::uint64_t configHash;  // of the configuration text the devices came from
    std::uint64_t nextInstance;
    std::uint64_t nextSequence;
    std::uint64_t nextStatusOrder;
    std::uint32_t wakeSerial;  // counted up to wake the other processes' watchers (POSIX)
    std::uint32_t loaded;      // the configuration was read without error
    alignas(8) unsigned char lock[64];  // the process-shared mutex (POSIX)
};

struct Store {
    StoreHeader header;
    StoredDevice devices[kStoreDevices + 1];  // index 1 to 8
    StoredProcess processes[kMaxProcesses];
    StoredClient clients[kMaxClients];
};

static_assert(sizeof(NxSettingsRecord) == 340, "settings record");
static_assert(alignof(Store) == 8, "the store is laid out on 8-byte boundaries in every build");
// The sizes of the 64-bit build: a 32-bit build that lays the store out otherwise fails here.
static_assert(sizeof(StoredConfig) == 332 && sizeof(StoredDevice) == 712 && sizeof(StoredProcess) == 16 &&
                  sizeof(StoredClient) == 112 && sizeof(StoreHeader) == 120 && sizeof(Store) == 21376,
              "one store layout for the 32- and 64-bit builds");

// The operating system's side of a shared store: the mapping, the lock across processes,
// process identity and liveness, and waking other processes.
class StoreOs {
public:
    // Opens the store `name`, creating it when it does not exist or cannot be trusted
    // (another size, magic or version, a creator that died half-way). *fresh tells that
    // the returned store was just laid out (zeroed, header set). Null with *error on failure.
    // Returns with the attach lock held: it keeps a process that is leaving from discarding
    // the store between this open and the caller's registration (ReleaseAttachLock).
    static StoreOs* Open(const std::string& name, std::string* error, bool* fresh);
    ~StoreOs();
    void TakeAttachLock();
    void ReleaseAttachLock();

    Store* Memory() { return store; }
    // Locks the store across processes; *recovered when the previous owner died holding it.
    void Lock(bool* recovered);
    void Unlock();
    // Called by the last process to leave, with both locks held: the store goes away with it.
    void Discard();

    static std::uint32_t CurrentPid();
    // A running process's start stamp; 0 when `pid` names no running process.
    static std::uint64_t ProcessStamp(std::uint32_t pid);
    // True where a process can signal an event of another process itself (Windows: the
    // event handle is duplicated from its owner); false where the owner's watcher must.
    static bool DeliversEvents();
    static void Deliver(std::uint32_t pid, NxHandle64 event);
    // A handle of this process to `event` of process `pid`, held for signals that come often
    // (a stream's period event): one duplication per stream, not one per period. 0 where
    // events of other processes are not delivered, or the event cannot be had; Release
    // closes a held handle (0 ignored).
    static NxHandle64 Hold(std::uint32_t pid, NxHandle64 event);
    static void Release(NxHandle64 held);
    // Wakes the watchers of the other processes; waits for such a wake (or the timeout).
    void Wake();
    void WaitWake(std::uint32_t seen, unsigned timeoutMs);

    // The platform's full form of a path, so that two spellings of one file meet.
    static std::string FullPath(const std::string& path);

private:
    StoreOs() = default;
    Store* store = nullptr;
    struct Os;
    Os* os = nullptr;
};

// The store's name for a configuration file: derived from its full path.
std::string StoreNameFor(const std::string& fullPath);
std::uint64_t HashText(const std::string& text);

}  // namespace nxsim
