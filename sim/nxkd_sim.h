// The simulated Nxkd2650 kernel driver: device objects 1 to 8 answering every request
// of the kernel request protocol from per-device state.
//
// Test programs configure it in code (Reset, then AddDevice): the state is then private to
// the process. Any other process attaches at first use to the store of the file named by
// NXKD_SIM, which every process of the user using that file shares (the first one loads
// the file; no file: no device), and appends one line per open/close/request to the file
// named by NXKD_SIM_LOG when that is set. A test asks for the shared store with AttachShared.
#pragma once

#include "nxkd_requests.h"
#include "win32.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nxsim {

// Bits of IOCTL_NXKD_ASIO_GET_NOTIFICATION's word.
constexpr DWORD kNotifyResetRequest = 1;  // the host should reset the driver
constexpr DWORD kNotifyNoAction = 2;      // a notification that needs no action

enum class Clock { Realtime, Manual };

struct DeviceConfig {
    LONG ready = 1;                // the IOCTL_NXKD_GET_DEVICE_READY answer
    DWORD sampleRate = 48000;      // starting frequency
    std::vector<DWORD> rates = {44100, 48000, 88200, 96000, 176400, 192000, 352800};
    LONG bytesPerSample = 4;
    int inputs = 2;
    int outputs = 2;
    NxBufferSizeRecord bufferSize = {32, 2048, 256, 32};
    LONG inputLatency = 0;
    LONG outputLatency = 0;
    LONG latencyLevel = 5;         // offset 288 of the settings record it starts with
    LONG verdict = 0;              // status word a settings write returns
    LONG clientActive = 0;
    LONG kxRunning = 0;
    bool loopback = true;          // capture channel k returns what playback channel k received
    Clock clock = Clock::Realtime;
    std::vector<DWORD> fail;       // request codes this device always refuses
    bool followsRateChange = true; // false: never reports a new frequency as running
    bool completeMapAtOnce = false;// complete IOCTL_NXKD_MAP_BUFFER immediately instead of pending
    BYTE externalClock = 0;        // IOCTL_NXKD_GET_CLOCK_STATUS byte 12
    BYTE clockLocked = 0;          // IOCTL_NXKD_GET_CLOCK_STATUS byte 13
};

// One line of the request log.
struct LogEntry {
    std::uint64_t sequence;
    int device;                  // device number 1 to 8 (0 when the path named none)
    enum Kind { Open, Close, Request } kind;
    DWORD code;                  // request code (Request only)
    std::vector<BYTE> in;        // input bytes as received
    std::vector<BYTE> out;       // output bytes as answered (empty for a failed request)
    bool ok;
    DWORD pid = 0;               // the process that made the request
};

// What a device object shows of itself (Simulator::Devices).
struct DeviceState {
    int number = 0;
    bool removed = false;
    LONG ready = 0;
    DWORD rate = 0;         // the frequency setting
    DWORD runningRate = 0;  // what the unit runs at
    std::vector<DWORD> rates;
    LONG bytesPerSample = 0;
    int inputs = 0;
    int outputs = 0;
    NxBufferSizeRecord bufferSize = {};
    LONG latencyLevel = 0;  // of the settings record
    LONG verdict = 0;
    LONG clientActive = 0;  // the answer IOCTL_NXKD_GET_CLIENT_ACTIVE gives now
    LONG kxRunning = 0;
    BYTE externalClock = 0;
    BYTE clockLocked = 0;
    DWORD notifyFlags = 0;  // raised from outside and not read yet
    DWORD streamPid = 0;    // the process that streams on it (0: none)
    bool hasStatus = false;
    NxAsioStatusRecord status = {};  // the newest stored ASIO status
    DWORD statusPid = 0;             // and the process that stored it
    std::vector<DWORD> clientPids;   // processes of the registered ASIO clients
};

enum class PlugResult { Plugged, AlreadyPlugged, NoSuchDevice };

struct Driver;  // the driver's own data (driver.h)

class Simulator {
public:
    static Simulator& Instance();

    // Removes every device, stops clocks, clears faults and the log (NXKD_SIM_LOG is read
    // again at the next line), and leaves a shared store for a private one. Also marks the
    // simulator as configured in code, so NXKD_SIM is not read afterwards. Open handles
    // become unknown; pending mappings are completed.
    // AddDevice replaces a device: handles opened on the previous one fail as removed.
    void Reset();
    void AddDevice(int number, const DeviceConfig& config);
    // Resets, then attaches to the store that every process using this configuration file
    // shares, as a process started with NXKD_SIM=configPath does at its first open (the
    // first process loads the file). False with a reason when no store can be used.
    bool AttachShared(const std::string& configPath, std::string* error = nullptr);
    bool IsShared();
    // Plugs a removed device object in again (as its configuration made it; a number
    // never configured gets the default device).
    PlugResult Plug(int number);
    // Reads a configuration file (the NXKD_SIM format); false when it cannot be read or parsed.
    // On success the file's devices replace the present ones (as Reset, then AddDevice).
    bool LoadConfigFile(const std::string& path, std::string* error = nullptr);

    // Fault injection. device 0 means every device; times < 0 means always.
    void FailRequest(DWORD code, int device = 0, int times = -1);
    void FailOpen(int number, int times = -1);
    void ClearFaults();

    // Changes at run time, seen by every process of the store; false when the device
    // object is not there.
    bool SetReady(int number, LONG ready);
    bool SetKxRunning(int number, LONG running);
    bool SetClientActive(int number, LONG active); // 0: registered ASIO clients decide
    bool SetVerdict(int number, LONG verdict);
    bool SetClockStatus(int number, BYTE externalClock, BYTE clockLocked);
    bool SetRunningRate(int number, DWORD rate);   // what IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE reports
    bool SetStreamLayout(int number, int inputs, int outputs);
    bool Notify(int number, DWORD flags);          // raises flags and signals the message events
    bool Remove(int number);                       // signals removal; opens and requests fail after
    bool Halt(int number);                         // the streaming process sets halted in the transfer
                                                   // block and stops the clock, then signals the period
                                                   // event once

    // Manual clock: completes `periods` periods, then signals the period event once.
    // Only while the stream runs (IOCTL_NXKD_START_STREAM with the main flag and an event).
    // Devices started with the main flag 0 only follow the lowest-numbered running clock.
    void Advance(int number, int periods, bool signal = true);
    // Waits until the client has caught up (clientPeriod == kernelPeriod), or the timeout.
    bool WaitCaughtUp(int number, DWORD timeoutMs);

    // Inspection.
    std::vector<LogEntry> Log();
    void ClearLog();
    int OpenHandles(int number);                   // handles open on that device object now
    bool IsStreaming(int number);
    bool IsMapped(int number);
    LONG KernelPeriod(int number);
    std::uint64_t PeriodsCompleted(int number);
    // The transfer block mapped on that device object (its first mapped handle) and the
    // output length the client gave IOCTL_NXKD_MAP_BUFFER; null when none is mapped.
    BYTE* MappedBlock(int number, DWORD* length = nullptr);
    // PreciseNowNs() at the latest period event signal of the device's clock (0: none
    // yet) and, optionally, the number of signals so far. Lock-free, for measurements.
    std::uint64_t LastSignalNs(int number, std::uint64_t* signals = nullptr);
    NxSettingsRecord Settings(int number);
    bool AsioStatus(int number, NxAsioStatusRecord* status);  // false when no status is stored
    std::vector<DeviceState> Devices();  // the present device objects, removed ones included
    std::vector<DWORD> Processes();      // the running processes attached to the store

    // The in-process transport of the request engine (device_io_sim.cpp), called through
    // platform/device_io.
    HANDLE Open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
    HANDLE OpenW(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
    BOOL Control(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned, OVERLAPPED* overlapped);
    BOOL Close(HANDLE handle);

private:
    Simulator();
    ~Simulator();
    Driver* driver;
};

// Formats a log entry as the NXKD_SIM_LOG line:
// "<seq> <device> <pid> <code hex|open|close> <in hex|-> <out hex|-> <ok|fail>"
std::string FormatLogLine(const LogEntry& entry);
// Reads such a line back; false for anything else.
bool ParseLogLine(const std::string& line, LogEntry* entry);

// Without loopback, byte `offset` of capture channel `channel` in ring period `period`
// (0 to 63) holds this value.
BYTE CapturePatternByte(int channel, int period, std::size_t offset);

}  // namespace nxsim
