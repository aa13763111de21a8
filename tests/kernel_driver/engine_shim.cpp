// TEMPORARY: the request engine's interface over the simulator's device I/O entry points,
// until sim/ provides the engine. Events are duplicated into this process; the mapping uses
// the I/O manager's copy (no streaming into the client).
#include "request_engine.h"
#include "nxkd_sim.h"
#include <windows.h>
#include <cstring>
#include <map>

namespace nxsim {

// One context per opened device: the simulator handle, the client's process id, a cache from the
// client's event handle values to their duplicates here, and the pending mapping with its
// overlapped state and waiter thread.
struct HandleContext {
    HANDLE handle;
    std::uint32_t pid;
    std::map<std::uint64_t, HANDLE> events;
    MappingRequest* mapping = nullptr;
    OVERLAPPED overlapped = {};
    HANDLE waiter = nullptr;
};

namespace {
CRITICAL_SECTION shimLock;
bool shimReady = false;
void Ready() { if (!shimReady) { InitializeCriticalSection(&shimLock); shimReady = true; } }

// Translates a handle value of the client into a duplicate in this process, cached per client
// value. Zero stays zero. A failed duplication caches nullptr, so later lookups of that value
// return 0 without retrying.
std::uint64_t Local(HandleContext* c, std::uint64_t value)
{
    if (value == 0) return 0;
    auto it = c->events.find(value);
    if (it != c->events.end()) return reinterpret_cast<std::uint64_t>(it->second);
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, c->pid);
    HANDLE local = nullptr;
    if (process) { DuplicateHandle(process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &local, EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, 0); CloseHandle(process); }
    c->events[value] = local;
    return reinterpret_cast<std::uint64_t>(local);
}

// Runs on its own thread until the overlapped event is signalled. It then takes the mapping under
// the lock and completes it as Released. Because it swaps in nullptr under the lock, a mapping is
// completed at most once between this thread and Cancel.
DWORD WINAPI WaitMapping(LPVOID p)
{
    HandleContext* c = static_cast<HandleContext*>(p);
    WaitForSingleObject(c->overlapped.hEvent, INFINITE);
    EnterCriticalSection(&shimLock);
    MappingRequest* m = c->mapping;
    c->mapping = nullptr;
    if (m) m->Complete(MappingRequest::End::Released);
    LeaveCriticalSection(&shimLock);
    return 0;
}
}  // namespace

// Ready is called on every Instance call and initialises the lock only once.
RequestEngine& RequestEngine::Instance() { static RequestEngine engine; Ready(); return engine; }

RequestResult RequestEngine::Open(int device, const OpenParameters& p, std::uint32_t pid, HandleContext** context)
{
    char path[32];
    // For example, device 3 gives \\.\Nxkd2650003.
    wsprintfA(path, "\\\\.\\Nxkd265000%d", device);
    HANDLE h = Simulator::Instance().Open(path, p.access, p.share, p.disposition, p.flags);
    if (h == INVALID_HANDLE_VALUE) return {RequestStatus::Failure, GetLastError(), 0};
    *context = new HandleContext{h, pid, {}};
    return {RequestStatus::Success, 0, 0};
}

RequestResult RequestEngine::Dispatch(HandleContext* c, std::uint32_t code, const void* in, std::uint32_t inSize,
                                      void* out, std::uint32_t outSize, MappingRequest* mapping)
{
    // The input is copied here so that handle translation never alters the caller's buffer; inputs
    // above 2056 bytes are refused.
    unsigned char record[2056];
    if (inSize > sizeof(record)) return {RequestStatus::Failure, ERROR_INVALID_PARAMETER, 0};
    if (inSize) std::memcpy(record, in, inSize);
    if (code == 0x222150 || code == 0x222154) {
        std::uint64_t v;
        // For these codes the record holds an 8-byte client handle at each of offsets 8 and 24.
        for (size_t off : {8u, 24u}) { std::memcpy(&v, record + off, 8); v = Local(c, v); std::memcpy(record + off, &v, 8); }
    } else if (code == 0x22211C) {
        std::uint64_t v; std::memcpy(&v, record + 16, 8); v = Local(c, v); std::memcpy(record + 16, &v, 8);
    }
    DWORD returned = 0;
    // This code is issued overlapped and needs a mapping request to complete later.
    if (code == 0x222142) {
        if (!mapping) return {RequestStatus::Failure, ERROR_INVALID_PARAMETER, 0};
        c->overlapped = {};
        c->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BOOL ok = Simulator::Instance().Control(c->handle, code, record, inSize, out, outSize, &returned, &c->overlapped);
        DWORD error = ok ? 0 : GetLastError();
        if (!ok && error != ERROR_IO_PENDING) { CloseHandle(c->overlapped.hEvent); return {RequestStatus::Failure, error, 0}; }
        EnterCriticalSection(&shimLock);
        // The mapping is recorded only once the call has succeeded or is pending, and it is
        // published under the lock that the waiter and Cancel also take.
        c->mapping = mapping;
        LeaveCriticalSection(&shimLock);
        c->waiter = CreateThread(nullptr, 0, WaitMapping, c, 0, nullptr);
        return {RequestStatus::Pending, ERROR_IO_PENDING, 0};
    }
    // This synchronous call uses the record as both input and output buffer.
    BOOL ok = Simulator::Instance().Control(c->handle, code, record, inSize, record, outSize, &returned, nullptr);
    if (!ok) return {RequestStatus::Failure, GetLastError(), 0};
    if (outSize) std::memcpy(out, record, outSize < inSize ? outSize : inSize);
    // The caller receives its own input bytes back, never the translated local handles.
    if (code == 0x222150 || code == 0x222154 || code == 0x22211C) std::memcpy(out, in, outSize);
    return {RequestStatus::Success, 0, returned};
}

// Cancel returns true even when no mapping is pending.
bool RequestEngine::Cancel(HandleContext* c)
{
    EnterCriticalSection(&shimLock);
    MappingRequest* m = c->mapping;
    c->mapping = nullptr;
    if (m) m->Complete(MappingRequest::End::Cancelled);
    LeaveCriticalSection(&shimLock);
    return true;
}

RequestResult RequestEngine::Close(HandleContext* c)
{
    Simulator::Instance().Close(c->handle);
    // Signalling the event wakes the waiter even if the request never finished. Joining the waiter
    // before delete keeps it from touching freed memory.
    if (c->waiter) { SetEvent(c->overlapped.hEvent); WaitForSingleObject(c->waiter, INFINITE); CloseHandle(c->waiter); CloseHandle(c->overlapped.hEvent); }
    // Entries whose duplication failed are null and are skipped.
    for (auto& e : c->events) if (e.second) CloseHandle(e.second);
    delete c;
    return {RequestStatus::Success, 0, 0};
}

}  // namespace nxsim
