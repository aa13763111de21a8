// The "sim" device I/O backend: every call goes to the simulated kernel driver, with all
// open parameters, so it can check them. It lives beside the simulator, so that the
// platform layer below depends on nothing above it.
#include "device_io.h"
#include "nxkd_sim.h"
#include "test_hooks.h"

// An open refused by the fault hooks, as a system short of resources refuses it.
static HANDLE RefusedOpen()
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

HANDLE DevCreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                      DWORD disposition, DWORD flags, HANDLE)
{
    if (platform_test::PlatformCallFails(platform_test::PlatformCall::CreateFileA))
        return RefusedOpen();
    return nxsim::Simulator::Instance().Open(path, access, shareMode, disposition, flags);
}

HANDLE DevCreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                      DWORD disposition, DWORD flags, HANDLE)
{
    if (platform_test::PlatformCallFails(platform_test::PlatformCall::CreateFileW))
        return RefusedOpen();
    return nxsim::Simulator::Instance().OpenW(path, access, shareMode, disposition, flags);
}

BOOL DevDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                        DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped)
{
    platform_test::ObserveDeviceRequest(code);
    BOOL result = nxsim::Simulator::Instance().Control(device, code, in, inSize, out, outSize, returned, overlapped);
    platform_test::FilterDeviceReply(code, out, outSize, &result);
    return result;
}

BOOL DevCloseHandle(HANDLE device) { return nxsim::Simulator::Instance().Close(device); }
