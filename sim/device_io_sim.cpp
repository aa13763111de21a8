// The in-process transport: the "sim" backend of the device I/O seam. CreateFile,
// DeviceIoControl (with or without OVERLAPPED) and CloseHandle of this process go to the
// request engine as a kernel driver's create, device-control and close requests: the
// handle value is the engine's handle context, the mapping request's OVERLAPPED event is
// set when the engine completes it, and the transfer block is this process's own memory.
// It lives beside the simulator, so that the platform layer below depends on nothing above it.
#include "device_io.h"
#include "nxkd_sim.h"
#include "request_engine.h"
#include "test_hooks.h"

#include <cstring>

namespace nxsim {

namespace {

const char kPathPrefix[] = "\\\\.\\Nxkd2650";  // then "00" and the number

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

// The mapping request of this process: the block is the output buffer itself, and the
// completion sets the OVERLAPPED event the client waits on.
class InProcessMapping final : public MappingRequest {
public:
    InProcessMapping(OVERLAPPED* request, void* output) : overlapped(request), block(static_cast<BYTE*>(output)) {}

    // The device's DMA into and out of the rings. It is not a C++ thread of the client and
    // cannot synchronise with it: when the client falls behind, the device reads or writes
    // a period the client is touching, which is an underrun (caught by the host's sample
    // checks), not a data race of the driver. So these accesses are left out of
    // ThreadSanitizer's view, and done bytewise through volatile so the compiler keeps them
    // out of the (intercepted) memcpy.
#if defined(__GNUC__)
    __attribute__((no_sanitize("thread")))
#endif
    void ReadBlock(std::size_t offset, void* to, std::size_t bytes) override
    {
        volatile BYTE* out = static_cast<BYTE*>(to);
        const volatile BYTE* in = block + offset;
        for (size_t i = 0; i < bytes; ++i)
            out[i] = in[i];
    }

#if defined(__GNUC__)
    __attribute__((no_sanitize("thread")))
#endif
    void WriteBlock(std::size_t offset, const void* from, std::size_t bytes) override
    {
        volatile BYTE* out = block + offset;
        const volatile BYTE* in = static_cast<const BYTE*>(from);
        for (size_t i = 0; i < bytes; ++i)
            out[i] = in[i];
    }

    std::int32_t LoadWord(std::size_t offset) override { return LoadShared(Word(offset)); }
    void StoreWord(std::size_t offset, std::int32_t value) override { StoreShared(Word(offset), value); }

    void Complete(End) override
    {
        if (overlapped->hEvent != nullptr)
            SetEvent(overlapped->hEvent);
        delete this;
    }

    unsigned char* LocalBlock() override { return block; }

private:
    LONG* Word(std::size_t offset) { return reinterpret_cast<LONG*>(block + offset); }

    OVERLAPPED* overlapped;
    BYTE* block;
};

static_assert(sizeof(LONG) == sizeof(std::int32_t), "header words are 32 bits");

HANDLE OpenDevice(int number, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    HandleContext* context = nullptr;
    const RequestResult result = RequestEngine::Instance().Open(number, {access, share, disposition, flags},
                                                                GetCurrentProcessId(), &context);
    SetLastError(result.error);
    return result.status == RequestStatus::Success ? static_cast<HANDLE>(context) : INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE Simulator::Open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    return OpenDevice(DeviceNumberOfPath(path), access, share, disposition, flags);
}

HANDLE Simulator::OpenW(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    return OpenDevice(DeviceNumberOfPath(path), access, share, disposition, flags);
}

BOOL Simulator::Control(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                        DWORD* returned, OVERLAPPED* overlapped)
{
    // Only the mapping request may be kept pending, and only a client that can wait for it.
    InProcessMapping* mapping =
        code == IOCTL_NXKD_MAP_BUFFER && overlapped != nullptr ? new InProcessMapping(overlapped, out) : nullptr;
    const RequestResult result = RequestEngine::Instance().Dispatch(static_cast<HandleContext*>(handle), code, in,
                                                                    inSize, out, outSize, mapping);
    if (result.status == RequestStatus::Failure)
        delete mapping;  // not taken over
    if (result.status == RequestStatus::Success && overlapped != nullptr && overlapped->hEvent != nullptr)
        SetEvent(overlapped->hEvent);
    if (returned != nullptr)
        *returned = result.returned;
    SetLastError(result.error);
    return result.status == RequestStatus::Success ? TRUE : FALSE;
}

BOOL Simulator::Close(HANDLE handle)
{
    const RequestResult result = RequestEngine::Instance().Close(static_cast<HandleContext*>(handle));
    if (result.status != RequestStatus::Success) {
        SetLastError(result.error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace nxsim

// ---- the seam's entry points ----

// An open refused by the fault hooks, as a system short of resources refuses it.
static HANDLE RefusedOpen()
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

HANDLE DevCreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                      DWORD flags, HANDLE)
{
    if (platform_test::PlatformCallFails(platform_test::PlatformCall::CreateFileA))
        return RefusedOpen();
    return nxsim::Simulator::Instance().Open(path, access, shareMode, disposition, flags);
}

HANDLE DevCreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                      DWORD flags, HANDLE)
{
    if (platform_test::PlatformCallFails(platform_test::PlatformCall::CreateFileW))
        return RefusedOpen();
    return nxsim::Simulator::Instance().OpenW(path, access, shareMode, disposition, flags);
}

BOOL DevDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                        LPDWORD returned, LPOVERLAPPED overlapped)
{
    platform_test::ObserveDeviceRequest(code);
    BOOL result = nxsim::Simulator::Instance().Control(device, code, in, inSize, out, outSize, returned, overlapped);
    platform_test::FilterDeviceReply(code, out, outSize, &result);
    return result;
}

BOOL DevCloseHandle(HANDLE device) { return nxsim::Simulator::Instance().Close(device); }
