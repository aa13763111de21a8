// The user-mode half of the test driver: configuration, the shared store, the fixture log
// and the client's transfer block. Under Wine the kernel driver runs in winedevice.exe, a
// process with the Win32 API, so the simulator's own Windows code serves here unchanged.
#include "fixture_support.h"

#include "nxkd_sim.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nxkd_fixture {

namespace {

// Guards logFile (the fixture log); taken alone, never while holding another lock.
CRITICAL_SECTION logLock;
std::FILE* logFile = nullptr;

// Guards claimed: the client blocks in use, as (pid, address). Taken inside the engine's
// lock (a mapping's accessors run there), never the other way round.
CRITICAL_SECTION claimLock;
std::set<std::pair<std::uint32_t, std::uint64_t>> claimed;

std::wstring QueryString(HKEY key, const wchar_t* name)
{
    wchar_t value[1024];
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    value[bytes / sizeof(wchar_t)] = L'\0';
    return value;
}

std::string Narrow(const std::wstring& text)
{
    int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return std::string();
    std::string result(static_cast<size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &result[0], length, nullptr, nullptr);
    return result;
}

// The simulator reads NXKD_SIM_LOG with getenv: set both the process and the C runtime copy.
void SetVariable(const char* name, const std::string& value)
{
    SetEnvironmentVariableA(name, value.c_str());
    _putenv_s(name, value.c_str());
}

}  // namespace

void Trace(const char* format, ...)
{
    EnterCriticalSection(&logLock);
    if (logFile != nullptr) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        std::fprintf(logFile, "%02u:%02u:%02u.%03u ", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
        va_list args;
        va_start(args, format);
        std::vfprintf(logFile, format, args);
        va_end(args);
        std::fputc('\n', logFile);
        std::fflush(logFile);
    }
    LeaveCriticalSection(&logLock);
}

bool Start(const wchar_t* registryPath)
{
    InitializeCriticalSection(&logLock);
    InitializeCriticalSection(&claimLock);
    // \Registry\Machine\System\CurrentControlSet\Services\NAME, as HKLM sees it.
    std::wstring path = registryPath;
    const std::wstring machine = L"\\Registry\\Machine\\";
    if (_wcsnicmp(path.c_str(), machine.c_str(), machine.size()) == 0)
        path = path.substr(machine.size());
    path += L"\\Parameters";
    HKEY key = nullptr;
    std::wstring config, requestLog, fixtureLog;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        config = QueryString(key, L"SimConfig");
        requestLog = QueryString(key, L"SimLog");
        fixtureLog = QueryString(key, L"FixtureLog");
        RegCloseKey(key);
    }
    if (!fixtureLog.empty())
        logFile = _wfopen(fixtureLog.c_str(), L"ab");
    Trace("start pid %lu config \"%s\" log \"%s\"", GetCurrentProcessId(), Narrow(config).c_str(),
          Narrow(requestLog).c_str());
    if (!requestLog.empty())
        SetVariable("NXKD_SIM_LOG", Narrow(requestLog));
    if (config.empty()) {
        Trace("no SimConfig under the service key's Parameters: no device");
        return false;
    }
    SetVariable("NXKD_SIM", Narrow(config));
    std::string error;
    if (!nxsim::Simulator::Instance().AttachShared(Narrow(config), &error)) {
        Trace("cannot use the store of %s: %s", Narrow(config).c_str(), error.c_str());
        return false;
    }
    return true;
}

void Stop()
{
    Trace("stop");
    EnterCriticalSection(&logLock);
    if (logFile != nullptr)
        std::fclose(logFile);
    logFile = nullptr;
    LeaveCriticalSection(&logLock);
}

std::uint32_t PresentDevices()
{
    std::uint32_t mask = 0;
    for (const nxsim::DeviceState& device : nxsim::Simulator::Instance().Devices()) {
        if (!device.removed && device.number >= 1 && device.number <= 8)
            mask |= 1u << device.number;
    }
    return mask;
}

// ---- the client's transfer block --------------------------------------------------------

struct ClientBlock::Impl {
    HANDLE process = nullptr;
    std::uint32_t pid = 0;
    std::size_t length = 0;
    std::vector<std::uint64_t> candidates;  // [0] is the one in use
    bool resolved = false;
    // The client's memory as a file of the host system (Wine maps a process's memory at the
    // same addresses in its host process): positioned reads and writes that neither stop the
    // client nor go through the wineserver, as every ReadProcessMemory does. Invalid until
    // the host process is known, and for good once an access through it fails.
    HANDLE memory = INVALID_HANDLE_VALUE;
    bool memoryTried = false;
};

namespace {

bool Claimed(std::uint32_t pid, std::uint64_t address)
{
    EnterCriticalSection(&claimLock);
    const bool found = claimed.count({pid, address}) != 0;
    LeaveCriticalSection(&claimLock);
    return found;
}

// Every address of the process's committed, private, writable memory where `length` bytes
// equal `copy`. The client's block is movable global memory, locked: heap memory of the
// process, aligned to 8 bytes at least.
std::vector<std::uint64_t> Search(HANDLE process, std::uint32_t pid, const unsigned char* copy, std::size_t length)
{
    std::vector<std::uint64_t> found;
    std::uint32_t first = 0;
    std::memcpy(&first, copy, sizeof(first));
    std::vector<unsigned char> region;
    MEMORY_BASIC_INFORMATION info;
    std::uintptr_t address = 0;
    while (VirtualQueryEx(process, reinterpret_cast<void*>(address), &info, sizeof(info)) == sizeof(info)) {
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        const std::size_t size = info.RegionSize;
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE && (info.Protect & PAGE_READWRITE) != 0 &&
            (info.Protect & PAGE_GUARD) == 0 && size >= length && size <= (std::size_t{1} << 30)) {
            region.resize(size);
            SIZE_T got = 0;
            if (ReadProcessMemory(process, info.BaseAddress, region.data(), size, &got) && got == size) {
                for (std::size_t offset = 0; offset + length <= size; offset += 8) {
                    std::uint32_t word;
                    std::memcpy(&word, region.data() + offset, sizeof(word));
                    if (word == first && std::memcmp(region.data() + offset, copy, length) == 0 &&
                        !Claimed(pid, base + offset))
                        found.push_back(base + offset);
                }
            }
        }
        if (base + size <= address)
            break;
        address = base + size;
    }
    return found;
}

}  // namespace

ClientBlock* ClientBlock::Find(std::uint32_t pid, const unsigned char* copy, std::size_t length)
{
    if (length < sizeof(std::uint32_t))
        return nullptr;
    HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_QUERY_INFORMATION,
                                 FALSE, pid);
    if (process == nullptr) {
        Trace("map: cannot open process %lu (error %lu)", static_cast<unsigned long>(pid), GetLastError());
        return nullptr;
    }
    std::vector<std::uint64_t> found = Search(process, pid, copy, length);
    if (found.empty()) {
        Trace("map: no memory of process %lu holds the %lu bytes of the block", static_cast<unsigned long>(pid), static_cast<unsigned long>(length));
        CloseHandle(process);
        return nullptr;
    }
    ClientBlock* block = new ClientBlock;
    block->impl = new Impl;
    block->impl->process = process;
    block->impl->pid = pid;
    block->impl->length = length;
    block->impl->candidates = std::move(found);
    block->impl->resolved = block->impl->candidates.size() == 1;
    EnterCriticalSection(&claimLock);
    for (std::uint64_t candidate : block->impl->candidates)
        claimed.insert({pid, candidate});
    LeaveCriticalSection(&claimLock);
    Trace("map: process %lu block of %lu bytes at 0x%llx (%lu candidates)", static_cast<unsigned long>(pid), static_cast<unsigned long>(length),
          static_cast<unsigned long long>(block->impl->candidates[0]), static_cast<unsigned long>(block->impl->candidates.size()));
    // The host process is looked for now, in the dispatch routine, not at the first access
    // from the engine, which holds its lock there (a stream's start: the clock would wait).
    if (block->impl->resolved)
        block->OpenMemory();
    return block;
}

namespace {

bool Positioned(HANDLE file, std::uint64_t at, void* buffer, std::size_t bytes, bool write)
{
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(file, buffer, static_cast<DWORD>(bytes), &done, &position)
                          : ReadFile(file, buffer, static_cast<DWORD>(bytes), &done, &position);
    return ok && done == bytes;
}

// The host process whose memory holds `nonce` at `address`: its memory file, or
// INVALID_HANDLE_VALUE. The host system's process list is the folder \proc of drive Z:.
HANDLE OpenHostMemory(std::uint64_t address, std::uint32_t nonce)
{
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA("Z:\\proc\\*", &entry);
    if (search == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    HANDLE found = INVALID_HANDLE_VALUE;
    do {
        if (entry.cFileName[0] < '1' || entry.cFileName[0] > '9')
            continue;
        const std::string path = std::string("Z:\\proc\\") + entry.cFileName + "\\mem";
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        std::uint32_t value = 0;
        if (Positioned(file, address, &value, sizeof(value), false) && value == nonce) {
            found = file;
            Trace("map: the client is host process %s", entry.cFileName);
            break;
        }
        CloseHandle(file);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return found;
}

}  // namespace

// Marks the block with a nonce in its two words that neither side uses (offsets 60 and 100,
// reserved), looks for the host process that shows it, and clears them again.
void ClientBlock::OpenMemory()
{
    impl->memoryTried = true;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::uint32_t nonce[2] = {static_cast<std::uint32_t>(now.QuadPart) | 1u,
                                    GetCurrentThreadId() ^ static_cast<std::uint32_t>(now.QuadPart >> 32) ^ impl->pid};
    const std::uint32_t zero = 0;
    SIZE_T put = 0;
    const std::uint64_t base = impl->candidates[0];
    if (!WriteProcessMemory(impl->process, reinterpret_cast<void*>(base + 60), &nonce[0], 4, &put) ||
        !WriteProcessMemory(impl->process, reinterpret_cast<void*>(base + 100), &nonce[1], 4, &put))
        return;
    std::uint32_t first = 0, second = 0;
    HANDLE memory = OpenHostMemory(base + 60, nonce[0]);
    if (memory != INVALID_HANDLE_VALUE &&
        !(Positioned(memory, base + 60, &first, 4, false) && Positioned(memory, base + 100, &second, 4, false) &&
          first == nonce[0] && second == nonce[1])) {
        CloseHandle(memory);
        memory = INVALID_HANDLE_VALUE;
    }
    WriteProcessMemory(impl->process, reinterpret_cast<void*>(base + 60), &zero, 4, &put);
    WriteProcessMemory(impl->process, reinterpret_cast<void*>(base + 100), &zero, 4, &put);
    impl->memory = memory;
    if (memory == INVALID_HANDLE_VALUE)
        Trace("map: the client's host process not found; its memory goes through the wineserver");
}

ClientBlock::~ClientBlock()
{
    if (impl->memory != INVALID_HANDLE_VALUE)
        CloseHandle(impl->memory);
    EnterCriticalSection(&claimLock);
    for (std::uint64_t candidate : impl->candidates)
        claimed.erase({impl->pid, candidate});
    LeaveCriticalSection(&claimLock);
    CloseHandle(impl->process);
    delete impl;
}

// Several blocks of the same size hold the same bytes before their first use (a host with
// several devices allocates one per device). The client writes its ring sizes (offset 56)
// right after the mapping request returns, long before the first stream start; the block
// whose ring size was written since is this request's.
void ClientBlock::Resolve()
{
    if (impl->resolved)
        return;
    std::vector<std::uint64_t> written;
    for (std::uint64_t candidate : impl->candidates) {
        std::uint32_t ringSize = 0;
        SIZE_T got = 0;
        if (ReadProcessMemory(impl->process, reinterpret_cast<void*>(candidate + 56), &ringSize, sizeof(ringSize), &got) &&
            ringSize != 0)
            written.push_back(candidate);
    }
    if (written.size() != 1)
        return;  // not yet told apart: the first candidate serves meanwhile
    EnterCriticalSection(&claimLock);
    for (std::uint64_t candidate : impl->candidates) {
        if (candidate != written[0])
            claimed.erase({impl->pid, candidate});
    }
    LeaveCriticalSection(&claimLock);
    impl->candidates = written;
    impl->resolved = true;
    Trace("map: process %lu block told apart at 0x%llx", static_cast<unsigned long>(impl->pid), static_cast<unsigned long long>(written[0]));
}

// The host system's memory file serves once the block is told apart from its look-alikes.
bool ClientBlock::Fast()
{
    Resolve();
    if (!impl->resolved)
        return false;
    if (!impl->memoryTried)
        OpenMemory();
    return impl->memory != INVALID_HANDLE_VALUE;
}

void ClientBlock::DropFast()
{
    if (impl->memory != INVALID_HANDLE_VALUE) {
        Trace("map: the client's memory file failed (error %lu); the wineserver serves from now", GetLastError());
        CloseHandle(impl->memory);
        impl->memory = INVALID_HANDLE_VALUE;
    }
}

std::uint64_t ClientBlock::Address()
{
    Resolve();
    return impl->candidates[0];
}

bool ClientBlock::Read(std::size_t offset, void* to, std::size_t bytes)
{
    if (offset + bytes > impl->length)
        return false;
    if (Fast() && Positioned(impl->memory, Address() + offset, to, bytes, false))
        return true;
    DropFast();
    SIZE_T got = 0;
    return offset + bytes <= impl->length &&
           ReadProcessMemory(impl->process, reinterpret_cast<void*>(Address() + offset), to, bytes, &got) && got == bytes;
}

bool ClientBlock::Write(std::size_t offset, const void* from, std::size_t bytes)
{
    if (offset + bytes > impl->length)
        return false;
    if (Fast() && Positioned(impl->memory, Address() + offset, const_cast<void*>(from), bytes, true))
        return true;
    DropFast();
    SIZE_T put = 0;
    return offset + bytes <= impl->length &&
           WriteProcessMemory(impl->process, reinterpret_cast<void*>(Address() + offset), from, bytes, &put) && put == bytes;
}

}  // namespace nxkd_fixture
