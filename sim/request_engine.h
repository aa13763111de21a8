// The request engine of the simulated Nxkd2650 kernel driver: what a driver's dispatch
// routines see, and nothing of how requests arrive. A transport (the in-process device I/O
// seam, or a kernel-mode driver's IRP dispatch) maps its opens, requests, cancellations
// and closes onto these five entry points.
//
// Only fixed-width types here: a kernel-mode transport includes this beside the DDK
// headers. Error values are Win32 error codes (what the client's GetLastError must give);
// a kernel transport turns them into the NTSTATUS that the I/O manager maps back to them.
//
// The client's events (message, removal, period) are values in the client's process: the
// engine remembers the process of each handle (Open's pid) and signals them through one
// announcement function, which duplicates the handle out of another process where the
// client is not this one (store_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nxsim {

// The handle's context: created by Open, released by Close. Opaque to the transport; the
// engine checks every context it is given (a stale or foreign one fails the request with
// ERROR_INVALID_HANDLE, as an unknown handle does).
struct HandleContext;

enum class RequestStatus : std::uint32_t {
    Success,  // completed; `returned` bytes of the output buffer hold the answer
    Failure,  // completed with `error`
    Pending,  // the mapping request is kept; the engine completes it later (MappingRequest)
};

struct RequestResult {
    RequestStatus status;
    std::uint32_t error;     // Win32 error code; 0 on Success, 997 (ERROR_IO_PENDING) on Pending
    std::uint32_t returned;  // bytes written to the output buffer
};

// What IRP_MJ_CREATE carries, in CreateFile's terms. The engine refuses any other way of
// opening a device object than the one the kernel request module uses.
struct OpenParameters {
    std::uint32_t access;       // GENERIC_READ | GENERIC_WRITE
    std::uint32_t share;        // 0
    std::uint32_t disposition;  // OPEN_EXISTING
    std::uint32_t flags;        // FILE_FLAG_OVERLAPPED
};

// The transport's side of IOCTL_NXKD_MAP_BUFFER: the client's transfer block (the
// request's output buffer, as long as the request said) and the request itself.
//
// The engine takes it over when it answers the mapping with Pending or Success, reaches
// the block only through it from then on (the period clock, halts, stream starts), and
// calls Complete exactly once: on IOCTL_NXKD_RELEASE_BUFFER, on Cancel, when the handle is
// closed, or when the engine is reset. After Complete the engine never touches it again;
// the transport frees it there or later. On Failure the transport keeps it.
//
// Every call comes with the engine's lock held: none may call back into the engine, and
// none may block for long (the period clock's thread makes them each period).
class MappingRequest {
public:
    // Copies bytes out of / into the client's block at `offset`. In-process these are
    // plain memory copies; a kernel transport reads and writes the client's process.
    virtual void ReadBlock(std::size_t offset, void* to, std::size_t bytes) = 0;
    virtual void WriteBlock(std::size_t offset, const void* from, std::size_t bytes) = 0;
    // One 32-bit word of the block's header, read or written whole (the client reads
    // kernelPeriod and halted while the clock writes them, and writes clientPeriod).
    virtual std::int32_t LoadWord(std::size_t offset) = 0;
    virtual void StoreWord(std::size_t offset, std::int32_t value) = 0;

    enum class End : std::uint32_t {
        Released,   // IOCTL_NXKD_RELEASE_BUFFER (also refused, or on a removed device)
        Cancelled,  // the transport's Cancel
        Closed,     // the handle was closed
        Reset,      // the engine was reset (a test reconfigured the simulator)
    };
    // The mapping ends: a still pending request is completed (a kernel transport copies the
    // client's block into the request's buffer first, since completion writes it back).
    // Also called for a mapping that was answered with Success at once.
    virtual void Complete(End why) = 0;

    // The block's address when it lives in this process (the inspection of tests); null
    // for a transport whose client is another process.
    virtual unsigned char* LocalBlock() { return nullptr; }

protected:
    ~MappingRequest() = default;
};

class RequestEngine {
public:
    // The one engine of this process: device objects 1 to 8, their state and clocks.
    static RequestEngine& Instance();

    // IRP_MJ_CREATE on device object `device` (1 to 8; any other number is a name that
    // does not exist: ERROR_FILE_NOT_FOUND) by process `pid`. On Success *context names
    // the new handle. Logged as "open".
    RequestResult Open(int device, const OpenParameters& parameters, std::uint32_t pid, HandleContext** context);

    // IRP_MJ_DEVICE_CONTROL: request `code` with `inSize` input bytes (copied before the
    // engine writes anything) and an output buffer of `outSize` bytes (the same memory as
    // the input for buffered requests is allowed). `mapping` is given with
    // IOCTL_NXKD_MAP_BUFFER when the request may be kept pending (null: the client cannot
    // wait for it, and the mapping is refused), and ignored with every other code. Logged.
    RequestResult Dispatch(HandleContext* context, std::uint32_t code, const void* in, std::uint32_t inSize,
                           void* out, std::uint32_t outSize, MappingRequest* mapping);

    // Cancellation (CancelIo, or the client process ending): the handle's pending mapping,
    // if any, ends with MappingRequest::End::Cancelled. Not logged. False for an unknown
    // context.
    bool Cancel(HandleContext* context);

    // IRP_MJ_CLEANUP / IRP_MJ_CLOSE: the handle ends, with its mapping (End::Closed), what
    // it stored, and the stream it ran. Logged as "close"; an unknown context fails with
    // ERROR_INVALID_HANDLE. A transport that gets both IRPs calls it once.
    RequestResult Close(HandleContext* context);

private:
    RequestEngine() = default;
};

}  // namespace nxsim
