// nxsim: the simulated kernel driver's control tool. It attaches to the device objects
// that every program started with the same NXKD_SIM file shares, shows them and acts on
// them as the hardware or a settings program would: plug, unplug, halt, frequency, clock,
// verdict, notifications, single requests, and the request log.
#include "nxkd_requests.h"
#include "nxkd_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed as is for --help or -h in any position, checked before the command is looked at; the
// only exception is a word taken as the file of --config, which is never tested as a flag.
const char kUsage[] =
    "Usage: nxsim [--config FILE] COMMAND [ARGUMENTS]\n"
    "Controls the simulated Nxkd2650 kernel driver that every program started with the same\n"
    "configuration file shares (FILE, else the file named by NXKD_SIM). Changes last while a\n"
    "program uses the devices ('nxsim hold' keeps them for a session by hand).\n"
    "\n"
    "  show [N]                     the device objects and their state\n"
    "  plug N | unplug N            plug a removed device object in again / remove it\n"
    "  halt N                       stop the stream on device N on its own (halted)\n"
    "  rate N HZ                    set the frequency as the settings program does\n"
    "  running-rate N HZ            the frequency the unit reports running at\n"
    "  clock N internal|external [locked|unlocked]\n"
    "  verdict N V                  the status word that settings writes return\n"
    "  client-active N V            forced client-active answer (0: ASIO clients decide)\n"
    "  ready N V | kx-running N V   those answers\n"
    "  notify N FLAGS               raise notification flags (1 reset request, 2 no action)\n"
    "  status N                     the ASIO status stored on device N\n"
    "  send N CODE [HEX] [--hold]   send one request as a client does, print the reply;\n"
    "                               --hold keeps the handle until standard input ends\n"
    "  hold                         keep the devices as they are until standard input ends\n"
    "  log [-f] [FILE]              print the request log (FILE, else NXKD_SIM_LOG); -f follows\n"
    "  --help                       this text\n"
    "\n"
    "N is a device number from 1 to 8. Exit status: 0 done, 1 the device refused or is\n"
    "not there, 2 bad usage.\n";

// Every command except log reaches the shared device objects through this one instance, and only
// after main has attached it with AttachShared.
nxsim::Simulator& Sim() { return nxsim::Simulator::Instance(); }

// Prints to standard error and returns 2, the bad-usage exit status, so callers can return its
// value straight out of main.
int Usage(const std::string& message)
{
    std::fprintf(stderr, "nxsim: %s\n(nxsim --help lists the commands)\n", message.c_str());
    return 2;
}

// Accepts only text that strtoll consumes to its end and that lies in [low, high]: with base 10,
// "12x" fails because end stops at 'x', and "99999999999999999999" fails through ERANGE. Base 0
// lets strtoll pick the base from a prefix, so "0x10" reads as 16.
bool ParseNumber(const std::string& text, long long low, long long high, long long* value, int base = 10)
{
    // strtoll on an empty string returns 0 with end at the terminator, so without this check an
    // empty word would read as 0.
    if (text.empty())
        return false;
    // strtoll sets errno only on a range error and never clears it, so a value left over from an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// words holds the command line without the program name and without a leading --config FILE, so
// words[0] is the command; error keeps the message of the last failed check for Usage.
struct Arguments {
    std::vector<std::string> words;
    std::string error;

    // The device number must be a whole decimal word from 1 to 8; it is a number as the simulator
    // names devices, not a position in any list.
    bool Device(size_t index, int* number)
    {
        long long value = 0;
        if (index >= words.size()) {
            error = "missing device number";
            return false;
        }
        if (!ParseNumber(words[index], 1, 8, &value)) {
            error = "bad device number '" + words[index] + "' (1 to 8)";
            return false;
        }
        *number = static_cast<int>(value);
        return true;
    }

    // The base defaults to 10; send passes 16 for its request code and notify passes 0 so its
    // flags may carry a 0x prefix.
    bool Value(size_t index, const char* what, long long low, long long high, long long* value, int base = 10)
    {
        if (index >= words.size()) {
            error = std::string("missing ") + what;
            return false;
        }
        if (!ParseNumber(words[index], low, high, value, base)) {
            error = "bad " + std::string(what) + " '" + words[index] + "'";
            return false;
        }
        return true;
    }

    // count includes the command word, so "show 3 x" checked with Count(2) reports "unexpected
    // argument 'x'".
    bool Count(size_t count)
    {
        if (words.size() == count)
            return true;
        // words[count] is safe to read here because this branch runs only when words holds more
        // than count entries.
        error = words.size() < count ? "missing argument" : "unexpected argument '" + words[count] + "'";
        return false;
    }
};

// Two lowercase digits per byte, high half first: {0x0A, 0xFF} gives "0aff". An empty reply prints
// "-" so the output line is never blank.
std::string Hex(const BYTE* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text.empty() ? "-" : text;
}

// The text is read two characters at a time, so an odd length such as "0a1" fails before any byte
// is parsed; bytes are appended to what the vector already holds.
bool ReadHex(const std::string& text, std::vector<BYTE>* bytes)
{
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        long long value = 0;
        if (!ParseNumber(text.substr(i, 2), 0, 255, &value, 16))
            return false;
        bytes->push_back(static_cast<BYTE>(value));
    }
    return true;
}

// Reads and discards standard input until end of file; the process stays alive meanwhile, and with
// it its attachment to the devices or its open handle.
void WaitForEndOfInput()
{
    while (std::fgetc(stdin) != EOF) {
    }
}

// Exit status 1 is the "device refused or is not there" status.
int Missing(int number)
{
    std::fprintf(stderr, "nxsim: no device %d\n", number);
    return 1;
}

// rate is the frequency last set and runningRate the one the unit reports; the ASIO status line is
// printed only when hasStatus is set.
void ShowDevice(const nxsim::DeviceState& d)
{
    std::printf("device %d: %s, ready %ld\n", d.number, d.removed ? "removed" : "plugged in",
                static_cast<long>(d.ready));
    std::printf("  frequency %lu Hz, running %lu Hz; offers", static_cast<unsigned long>(d.rate),
                static_cast<unsigned long>(d.runningRate));
    for (DWORD rate : d.rates)
        std::printf(" %lu", static_cast<unsigned long>(rate));
    std::printf("\n  %ld bytes per sample, %d inputs, %d outputs; buffer %ld to %ld frames, preferred %ld, "
                "granularity %ld\n",
                static_cast<long>(d.bytesPerSample), d.inputs, d.outputs, static_cast<long>(d.bufferSize.minimum),
                static_cast<long>(d.bufferSize.maximum), static_cast<long>(d.bufferSize.preferred),
                static_cast<long>(d.bufferSize.granularity));
    std::printf("  latency level %ld, verdict %ld, client active %ld, Kx running %ld\n",
                static_cast<long>(d.latencyLevel), static_cast<long>(d.verdict), static_cast<long>(d.clientActive),
                static_cast<long>(d.kxRunning));
    std::printf("  clock %s, %s; notification flags 0x%lx\n", d.externalClock ? "external" : "internal",
                d.clockLocked ? "locked" : "unlocked", static_cast<unsigned long>(d.notifyFlags));
    if (d.streamPid != 0)
        std::printf("  streaming in process %lu\n", static_cast<unsigned long>(d.streamPid));
    else
        std::printf("  not streaming\n");
    std::printf("  ASIO clients:");
    for (DWORD pid : d.clientPids)
        std::printf(" %lu", static_cast<unsigned long>(pid));
    std::printf(d.clientPids.empty() ? " none\n" : "\n");
    if (d.hasStatus)
        std::printf("  ASIO status: %ld device(s) at %ld Hz, stored by process %lu\n",
                    static_cast<long>(d.status.deviceCount), static_cast<long>(d.status.sampleRate),
                    static_cast<unsigned long>(d.statusPid));
    else
        std::printf("  ASIO status: none\n");
}

// Searches by device number, not by index. The pointer returned points into the caller's vector,
// so it stays valid only while that copy lives; Show and Status keep it as a local.
const nxsim::DeviceState* Find(const std::vector<nxsim::DeviceState>& devices, int number)
{
    for (const nxsim::DeviceState& d : devices) {
        if (d.number == number)
            return &d;
    }
    return nullptr;
}

// With a number after the command, only that device is shown; without one, the attached process
// ids come first, then every device.
int Show(Arguments& a)
{
    const std::vector<nxsim::DeviceState> devices = Sim().Devices();
    if (a.words.size() > 1) {
        int number = 0;
        if (!a.Device(1, &number) || !a.Count(2))
            return Usage(a.error);
        const nxsim::DeviceState* d = Find(devices, number);
        if (d == nullptr)
            return Missing(number);
        ShowDevice(*d);
        return 0;
    }
    std::printf("processes:");
    for (DWORD pid : Sim().Processes())
        std::printf(" %lu", static_cast<unsigned long>(pid));
    std::printf("\n");
    if (devices.empty())
        std::printf("no device\n");
    for (const nxsim::DeviceState& d : devices)
        ShowDevice(d);
    return 0;
}

// A device with no stored ASIO status is not an error: it prints a line and still exits with 0.
int Status(Arguments& a)
{
    int number = 0;
    if (!a.Device(1, &number) || !a.Count(2))
        return Usage(a.error);
    const std::vector<nxsim::DeviceState> devices = Sim().Devices();
    const nxsim::DeviceState* d = Find(devices, number);
    if (d == nullptr)
        return Missing(number);
    if (!d->hasStatus) {
        std::printf("device %d: no ASIO status\n", number);
        return 0;
    }
    std::printf("device %d: ASIO status %ld device(s) at %ld Hz, stored by process %lu\n", number,
                static_cast<long>(d->status.deviceCount), static_cast<long>(d->status.sampleRate),
                static_cast<unsigned long>(d->statusPid));
    return 0;
}

// One request over a handle of this process, as a client sends it.
int Send(Arguments& a)
{
    bool hold = false;
    if (!a.words.empty() && a.words.back() == "--hold") {
        hold = true;
        a.words.pop_back();
    }
    int number = 0;
    long long code = 0;
    std::vector<BYTE> record;
    // The request code is read in hexadecimal, from 0 to 0xFFFFFFFF.
    if (!a.Device(1, &number) || !a.Value(2, "request code", 0, 0xFFFFFFFFLL, &code, 16))
        return Usage(a.error);
    if (a.words.size() > 4)
        return Usage("unexpected argument '" + a.words[4] + "'");
    if (a.words.size() == 4 && !ReadHex(a.words[3], &record))
        return Usage("bad record '" + a.words[3] + "' (hex bytes)");
    // This code is refused before any device handle is opened.
    if (code == IOCTL_NXKD_MAP_BUFFER)
        return Usage("the buffer mapping cannot be sent from here");
    char path[kDevicePathChars];
    FormatDevicePathA(path, number);
    HANDLE handle = OpenDeviceA(path);
    if (handle == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "nxsim: cannot open device %d (error %lu)\n", number,
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    // The same buffer carries the request and the reply, so the printed reply is whatever that
    // buffer holds after the call: as many bytes as were sent, or "-" when none were.
    const bool ok = SendRequest(handle, static_cast<DWORD>(code), record.empty() ? nullptr : record.data(),
                                static_cast<DWORD>(record.size()));
    // Read at once, before any printing can change the thread's last error.
    const DWORD error = GetLastError();
    if (ok)
        std::printf("%s\n", Hex(record.data(), record.size()).c_str());
    else
        std::fprintf(stderr, "nxsim: device %d refused 0x%06lX (error %lu)\n", number,
                     static_cast<unsigned long>(code), static_cast<unsigned long>(error));
    // Flushed so the reply is visible before WaitForEndOfInput blocks when standard output is a
    // pipe.
    std::fflush(stdout);
    if (hold) {
        std::printf("holding the handle until standard input ends\n");
        std::fflush(stdout);
        WaitForEndOfInput();
    }
    CloseDevice(handle);
    return ok ? 0 : 1;
}

int Rate(Arguments& a)
{
    int number = 0;
    long long rate = 0;
    // The frequency must fit in a positive LONG, 1 to 0x7FFFFFFF, because it is stored in the
    // record's LONG field.
    if (!a.Device(1, &number) || !a.Value(2, "frequency", 1, 0x7FFFFFFF, &rate) || !a.Count(3))
        return Usage(a.error);
    char path[kDevicePathChars];
    FormatDevicePathA(path, number);
    NxValueRecord record = {0, static_cast<LONG>(rate)};
    if (!SendRequestOnce(path, IOCTL_NXKD_SET_SAMPLE_RATE, &record, sizeof(record))) {
        std::fprintf(stderr, "nxsim: device %d refused %lld Hz (not there, or not a frequency it offers)\n",
                     number, rate);
        return 1;
    }
    return 0;
}

int Clock(Arguments& a)
{
    int number = 0;
    if (!a.Device(1, &number))
        return Usage(a.error);
    if (a.words.size() < 3 || a.words.size() > 4)
        return Usage("clock N internal|external [locked|unlocked]");
    const std::string& source = a.words[2];
    // The lock word is optional and defaults to unlocked: "clock 1 external" sets source 1 and
    // lock 0.
    const std::string lock = a.words.size() == 4 ? a.words[3] : "unlocked";
    if ((source != "internal" && source != "external") || (lock != "locked" && lock != "unlocked"))
        return Usage("clock N internal|external [locked|unlocked]");
    return Sim().SetClockStatus(number, source == "external" ? 1 : 0, lock == "locked" ? 1 : 0) ? 0
                                                                                              : Missing(number);
}

// Commands that set one value of a device.
int SetValue(Arguments& a)
{
    const std::string& command = a.words[0];
    int number = 0;
    long long value = 0;
    const bool flags = command == "notify";
    // notify takes flags from 0 to 0xFFFFFFFF in any strtoll base; the others take a signed
    // decimal 32-bit value.
    if (!a.Device(1, &number) ||
        !a.Value(2, flags ? "flags" : "value", flags ? 0 : -2147483648LL, flags ? 0xFFFFFFFFLL : 2147483647LL, &value,
                 flags ? 0 : 10) ||
        !a.Count(3))
        return Usage(a.error);
    // word is used only by the commands whose range fits LONG; notify and running-rate pass value
    // as a DWORD instead.
    const LONG word = static_cast<LONG>(value);
    bool done = false;
    if (command == "verdict")
        done = Sim().SetVerdict(number, word);
    else if (command == "client-active")
        done = Sim().SetClientActive(number, word);
    else if (command == "ready")
        done = Sim().SetReady(number, word);
    else if (command == "kx-running")
        done = Sim().SetKxRunning(number, word);
    else if (command == "running-rate")
        done = value > 0 && Sim().SetRunningRate(number, static_cast<DWORD>(value));
    else if (command == "notify")
        done = Sim().Notify(number, static_cast<DWORD>(value));
    if (!done && command == "notify")
        std::fprintf(stderr, "nxsim: device %d is not there or removed\n", number);
    // A failed notify has already printed its own message above, so only the other commands print
    // through Missing.
    return done ? 0 : (command == "notify" ? 1 : Missing(number));
}

int DeviceAction(Arguments& a)
{
    const std::string& command = a.words[0];
    int number = 0;
    if (!a.Device(1, &number) || !a.Count(2))
        return Usage(a.error);
    if (command == "plug") {
        // Only AlreadyPlugged counts as a failure; any other PlugResult exits with 0.
        if (Sim().Plug(number) == nxsim::PlugResult::AlreadyPlugged) {
            std::fprintf(stderr, "nxsim: device %d is plugged in already\n", number);
            return 1;
        }
        return 0;
    }
    if (command == "unplug") {
        if (Sim().Remove(number))
            return 0;
        std::fprintf(stderr, "nxsim: device %d is not plugged in\n", number);
        return 1;
    }
    // Reached only for halt, since main sends just plug, unplug and halt here.
    return Sim().Halt(number) ? 0 : Missing(number);
}

int Log(Arguments& a)
{
    bool follow = false;
    std::string path;
    // -f and the file may come in either order; -f may repeat, but a second file name is a usage
    // error.
    for (size_t i = 1; i < a.words.size(); ++i) {
        if (a.words[i] == "-f")
            follow = true;
        else if (path.empty())
            path = a.words[i];
        else
            return Usage("unexpected argument '" + a.words[i] + "'");
    }
    // log never attaches to the devices, so it needs only the log path and not NXKD_SIM.
    if (path.empty()) {
        const char* named = std::getenv("NXKD_SIM_LOG");
        if (named == nullptr || named[0] == '\0')
            return Usage("no log: give FILE or set NXKD_SIM_LOG");
        path = named;
    }
    std::FILE* file = std::fopen(path.c_str(), "r");
    // With -f the wait for the file has no limit; without -f a missing file fails at once.
    while (file == nullptr && follow) {
        Sleep(200);  // the first program has not written it yet
        file = std::fopen(path.c_str(), "r");
    }
    if (file == nullptr) {
        std::fprintf(stderr, "nxsim: cannot read the log '%s'\n", path.c_str());
        return 1;
    }
    char chunk[4096];
    // Copies the whole file; at end of file it flushes, then either stops or, with -f, clears the
    // end-of-file flag so the next fread picks up text written since, polling every 100 ms. With
    // -f the loop never ends on its own.
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof(chunk), file);
        if (got > 0) {
            std::fwrite(chunk, 1, got, stdout);
            continue;
        }
        std::fflush(stdout);
        if (!follow)
            break;
        std::clearerr(file);
        Sleep(100);
    }
    std::fclose(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments a;
    std::string config;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // --config is taken as an option only before the command word; after it, "--config" is
        // kept as an ordinary word.
        if (word == "--config" && a.words.empty()) {
            if (i + 1 >= argc)
                return Usage("--config needs a file");
            config = argv[++i];
            continue;
        }
        a.words.push_back(word);
    }
    if (a.words.empty())
        return Usage("no command");
    const std::string command = a.words[0];
    // log is handled before a configuration is required.
    if (command == "log")
        return Log(a);
    if (config.empty()) {
        const char* named = std::getenv("NXKD_SIM");
        if (named == nullptr || named[0] == '\0')
            return Usage("no configuration: set NXKD_SIM or give --config FILE");
        config = named;
    }
    // Checking the name before attaching makes an unknown command a usage error (exit 2) that
    // never touches the shared devices.
    const char* known[] = {"show", "plug", "unplug", "halt", "rate", "running-rate", "clock", "verdict",
                           "client-active", "ready", "kx-running", "notify", "status", "send", "hold"};
    bool isKnown = false;
    for (const char* name : known)
        isKnown = isKnown || command == name;
    if (!isKnown)
        return Usage("unknown command '" + command + "'");
    std::string error;
    // A failed attach exits with 1, the same status as a device that is not there.
    if (!Sim().AttachShared(config, &error)) {
        std::fprintf(stderr, "nxsim: %s\n", error.c_str());
        return 1;
    }
    if (command == "show")
        return Show(a);
    if (command == "status")
        return Status(a);
    if (command == "send")
        return Send(a);
    if (command == "rate")
        return Rate(a);
    if (command == "clock")
        return Clock(a);
    if (command == "plug" || command == "unplug" || command == "halt")
        return DeviceAction(a);
    // hold takes no arguments: words must hold the command word alone.
    if (command == "hold") {
        if (!a.Count(1))
            return Usage(a.error);
        std::printf("holding the devices until standard input ends\n");
        std::fflush(stdout);
        WaitForEndOfInput();
        return 0;
    }
    // Only the commands SetValue handles remain here, since the known list has already filtered
    // the name.
    return SetValue(a);
}
