// The request engine's entry points (request_engine.h): the handle table, the checks every
// request passes before its handler (handle, code, lengths, connection, refusals), the
// request log, and the end of a handle's mapping.
#include "driver.h"

#include <cstring>

namespace nxsim {

namespace {

RequestResult Succeeded(DWORD returned) { return {RequestStatus::Success, ERROR_SUCCESS, returned}; }

// Maps ERROR_IO_PENDING to Pending rather than Failure, so a handler that refuses with it
// (MapBuffer) leaves the request kept; Failed(ERROR_SUCCESS) also serves as a placeholder that
// every branch overwrites.
RequestResult Failed(DWORD error)
{
    return {error == ERROR_IO_PENDING ? RequestStatus::Pending : RequestStatus::Failure, error, 0};
}

// The input must be exactly the record length, and non-null when that length is above 0. For
// example, IOCTL_NXKD_RELEASE_BUFFER has length 0, so it passes only with both sizes 0, whatever
// the pointers.
bool LengthsMatch(const DispatchEntry& entry, const void* in, DWORD inSize, const void* out, DWORD outSize)
{
    const DWORD size = entry.recordSize;
    if (inSize != size || (size > 0 && in == nullptr))
        return false;
    // The mapping's output buffer is the client's transfer block, whose length MapBuffer checks
    // against the device layout.
    if (entry.code == IOCTL_NXKD_MAP_BUFFER)
        return true;  // the block length is checked against the layout
    return outSize == size && (size == 0 || out != nullptr);
}

}  // namespace

void Driver::CompleteMap(HandleContext* h, MappingRequest::End why)
{
    // Returns early when nothing is mapped, so a release followed by a close completes the request
    // once.
    if (!h->mapped)
        return;
    h->mapped = false;
    MappingRequest* request = h->map.request;
    // The handle drops the mapping before Complete runs, so nothing reaches the request after it
    // ends.
    h->map = Mapping();
    request->Complete(why);
}

RequestEngine& RequestEngine::Instance()
{
    // The simulator's lifetime rules (never destroyed, clocks stopped at exit) cover the
    // engine whichever transport comes first.
    Simulator::Instance();
    static RequestEngine engine;
    return engine;
}

RequestResult RequestEngine::Open(int device, const OpenParameters& parameters, std::uint32_t pid,
                                  HandleContext** context)
{
    Driver& driver = TheDriver();
    driver.LoadAtFirstUse();
    RequestResult result = Failed(ERROR_SUCCESS);
    {
        Driver::Guard guard(&driver);
        // Any number outside 1..kDeviceCount becomes 0 and fails as a missing name. For example,
        // device 9 gives ERROR_FILE_NOT_FOUND.
        const int number = device >= 1 && device <= kDeviceCount ? device : 0;
        LogEntry entry{0, number, LogEntry::Open, 0, {}, {}, false};
        StoredDevice* d = driver.FindDevice(number);
        if (number == 0 || d == nullptr) {
            result = Failed(ERROR_FILE_NOT_FOUND);
        } else if (parameters.access != (GENERIC_READ | GENERIC_WRITE) || parameters.share != 0 ||
                   parameters.disposition != OPEN_EXISTING || parameters.flags != FILE_FLAG_OVERLAPPED) {
            result = Failed(ERROR_INVALID_PARAMETER);
        } else if (d->removed) {
            result = Failed(ERROR_DEVICE_NOT_CONNECTED);
        } else if (driver.OpenRefused(number)) {
            result = Failed(ERROR_GEN_FAILURE);
        } else {
            HandleContext* h = new HandleContext;
            h->number = number;
            h->instance = d->instance;
            h->id = driver.nextHandleId++;
            h->pid = pid;
            driver.handles.insert(h);
            *context = h;
            entry.ok = true;
            result = Succeeded(0);
        }
        // Every open is logged, refused ones too; entry.ok tells them apart.
        driver.AddLog(std::move(entry), pid);
    }
    // Runs only after the guard's scope has closed, outside the engine's lock.
    driver.JoinFinished();
    return result;
}

RequestResult RequestEngine::Dispatch(HandleContext* context, std::uint32_t code, const void* in,
                                      std::uint32_t inSize, void* out, std::uint32_t outSize,
                                      MappingRequest* mapping)
{
    Driver& driver = TheDriver();
    RequestResult result = Failed(ERROR_SUCCESS);
    {
        Driver::Guard guard(&driver);
        LogEntry entry{0, 0, LogEntry::Request, code, {}, {}, false};
        // The input is copied before any handler runs, because the output buffer may be the same
        // memory.
        if (in != nullptr && inSize != 0)
            entry.in.assign(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + inSize);
        HandleContext* h = driver.FindHandle(context);
        const DispatchEntry* dispatch = FindDispatchEntry(code);
        StoredDevice* d = h != nullptr ? driver.Connected(*h) : nullptr;
        if (h == nullptr) {
            result = Failed(ERROR_INVALID_HANDLE);
        } else if (dispatch == nullptr || !LengthsMatch(*dispatch, in, inSize, out, outSize)) {
            result = Failed(ERROR_INVALID_PARAMETER);
        } else if (d == nullptr && code != IOCTL_NXKD_RELEASE_BUFFER) {
            result = Failed(ERROR_DEVICE_NOT_CONNECTED);
        } else if (d != nullptr && driver.RequestRefused(*d, h->number, code)) {
            // A refused release still ends the mapping: the client waits for it without limit.
            if (code == IOCTL_NXKD_RELEASE_BUFFER)
                driver.CompleteMap(h, MappingRequest::End::Released);
            result = Failed(ERROR_GEN_FAILURE);
        } else if (d == nullptr) {
            driver.CompleteMap(h, MappingRequest::End::Released);  // release on a removed device
            result = Succeeded(0);
            entry.ok = true;
        } else {
            // The reply starts as a copy of the input: handlers read their record from it and
            // overwrite it in place.
            std::vector<BYTE> reply = entry.in;
            Request request{driver, *h, *d, reply, out, outSize, code == IOCTL_NXKD_MAP_BUFFER ? mapping : nullptr,
                            ERROR_SUCCESS};
            const bool ok = dispatch->handler(request);
            if (ok && code != IOCTL_NXKD_MAP_BUFFER) {
                // The output buffer is written only on success, with exactly the record length; a
                // failed request leaves it untouched.
                if (dispatch->recordSize > 0)
                    std::memcpy(out, reply.data(), dispatch->recordSize);
                result = Succeeded(dispatch->recordSize);
                entry.out = std::move(reply);
            } else {
                // A mapping completed at once returns 0 bytes. A refusal with ERROR_IO_PENDING
                // becomes Pending through Failed.
                result = ok ? Succeeded(0) : Failed(request.error);
            }
            // A pending mapping is accepted: logged as ok.
            entry.ok = ok || request.error == ERROR_IO_PENDING;
        }
        if (h != nullptr)
            entry.device = h->number;
        // An unknown handle is logged under the driver's own pid.
        driver.AddLog(std::move(entry), h != nullptr ? h->pid : driver.pid);
    }
    driver.JoinFinished();
    return result;
}

bool RequestEngine::Cancel(HandleContext* context)
{
    Driver& driver = TheDriver();
    // Cancel holds the lock for its whole body and writes no log entry.
    Driver::Guard guard(&driver);
    HandleContext* h = driver.FindHandle(context);
    if (h == nullptr)
        return false;
    driver.CompleteMap(h, MappingRequest::End::Cancelled);
    return true;
}

RequestResult RequestEngine::Close(HandleContext* context)
{
    Driver& driver = TheDriver();
    {
        Driver::Guard guard(&driver);
        HandleContext* h = driver.FindHandle(context);
        // The close is logged before the handle is checked; ok records whether the handle was
        // known.
        LogEntry entry{0, h != nullptr ? h->number : 0, LogEntry::Close, 0, {}, {}, h != nullptr};
        driver.AddLog(std::move(entry), h != nullptr ? h->pid : driver.pid);
        if (h == nullptr)
            return Failed(ERROR_INVALID_HANDLE);
        // The mapping ends, and the handle leaves the table and the client store, before its
        // device state is touched and the handle is freed.
        driver.CompleteMap(h, MappingRequest::End::Closed);
        driver.handles.erase(h);
        driver.DropClient(*h);
        const int number = h->number;
        // BelongsTo keeps a handle of a replaced device from stopping the new device's stream.
        if (driver.FindDevice(number) != nullptr && driver.BelongsTo(*h, number)) {
            LocalDevice& l = driver.local[number];
            // The stream of a client that went away without stopping it ends with it.
            if (l.clockOwner == h) {
                driver.StopClock(number);
                l.marked = false;
            }
            // The device's mark is cleared once its last handle has gone, even when this handle
            // did not own the clock.
            if (!driver.AnyHandle(number))
                l.marked = false;
        }
        // The handle is deleted only after its number has been read and all uses of it are done.
        delete h;
    }
    driver.JoinFinished();
    return Succeeded(0);
}

}  // namespace nxsim
