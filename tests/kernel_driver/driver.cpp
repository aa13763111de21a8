// The kernel-mode test driver: device objects \Device\Nxkd265000N (N = 1 to 8) with their
// \DosDevices\ links for the simulated devices present, every IRP handed to the
// simulator's request engine. A test fixture: Wine loads it as a kernel service into
// winedevice.exe, so that the device builds open real device objects through the I/O
// manager. x86_64 only (Wine's winedevice.exe is a 64-bit process).
extern "C" {
#include <ntddk.h>
}

#include "fixture_support.h"
#include "request_engine.h"

#include <new>

namespace {

using nxsim::MappingRequest;
using nxsim::RequestEngine;
using nxsim::RequestResult;
using nxsim::RequestStatus;
using nxkd_fixture::Trace;

constexpr int kDevices = 8;
constexpr ULONG kMapBuffer = 0x222142;  // IOCTL_NXKD_MAP_BUFFER, METHOD_OUT_DIRECT
constexpr ULONG kPoolTag = 0x646b784e;  // 'Nxkd'

struct DeviceExtension {
    int number;
};

// One per open file object (FileObject->FsContext).
struct FileState {
    nxsim::HandleContext* context;
    volatile LONG closed;  // the engine's Close has been called (at CLEANUP or CLOSE)
};

PDRIVER_OBJECT driverObject;
PDEVICE_OBJECT devices[kDevices + 1];  // created on first presence, kept until unload
bool linked[kDevices + 1];             // the \DosDevices\ name exists
// Guards devices[] and linked[]: the watcher thread and unload. Nothing else is taken under it.
FAST_MUTEX presenceLock;
KEVENT stopWatcher;
PVOID watcherThread;

// ---- names ------------------------------------------------------------------------------

void FormatName(wchar_t* buffer, const wchar_t* prefix, int number)
{
    // "%s00%d": device number 1 is Nxkd2650001.
    int i = 0;
    for (; prefix[i] != L'\0'; ++i)
        buffer[i] = prefix[i];
    const wchar_t* base = L"Nxkd265000";
    for (int j = 0; base[j] != L'\0'; ++j)
        buffer[i++] = base[j];
    buffer[i++] = static_cast<wchar_t>(L'0' + number);
    buffer[i] = L'\0';
}

// Win32 errors of the engine as the NTSTATUS whose mapping gives the client the same error
// (the NTWIN32 facility carries a Win32 code unchanged).
NTSTATUS StatusOf(const RequestResult& result)
{
    switch (result.status) {
    case RequestStatus::Success: return STATUS_SUCCESS;
    case RequestStatus::Pending: return STATUS_PENDING;
    case RequestStatus::Failure: break;
    }
    switch (result.error) {
    case 2: return STATUS_OBJECT_NAME_NOT_FOUND;   // ERROR_FILE_NOT_FOUND
    case 6: return STATUS_INVALID_HANDLE;          // ERROR_INVALID_HANDLE
    case 8: return STATUS_NO_MEMORY;               // ERROR_NOT_ENOUGH_MEMORY
    case 87: return STATUS_INVALID_PARAMETER;      // ERROR_INVALID_PARAMETER
    default: return static_cast<NTSTATUS>(0xC0070000u | (result.error & 0xFFFFu));
    }
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

std::uint32_t RequestorPid()
{
    // IoGetRequestorProcessId is a stub that ends winedevice.exe under Wine.
    return static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
}

// ---- the pending mapping request ---------------------------------------------------------

void CancelMapping(PDEVICE_OBJECT, PIRP irp);

// IOCTL_NXKD_MAP_BUFFER kept as a pending IRP. The I/O manager hands the driver a copy of
// the client's transfer block (the MDL's address); the clock must reach the client's own
// block, which is found in the client's process. At completion the I/O manager writes the
// copy back over the client's block, so the copy takes the client's bytes first.
class IrpMapping final : public MappingRequest {
public:
    IrpMapping(PIRP request, unsigned char* copyOfBlock, std::size_t blockLength, nxkd_fixture::ClientBlock* clientBlock)
        : irp(request), copy(copyOfBlock), length(blockLength), client(clientBlock)
    {
    }

    void ReadBlock(std::size_t offset, void* to, std::size_t bytes) override
    {
        if (offset + bytes > length)
            return;
        if (client == nullptr || !client->Read(offset, to, bytes))
            RtlCopyMemory(to, copy + offset, bytes);
    }
    void WriteBlock(std::size_t offset, const void* from, std::size_t bytes) override
    {
        if (offset + bytes > length)
            return;
        RtlCopyMemory(copy + offset, from, bytes);
        if (client != nullptr)
            client->Write(offset, from, bytes);
    }
    std::int32_t LoadWord(std::size_t offset) override
    {
        std::int32_t value = 0;
        ReadBlock(offset, &value, sizeof(value));
        return value;
    }
    void StoreWord(std::size_t offset, std::int32_t value) override { WriteBlock(offset, &value, sizeof(value)); }

    // Called once by the engine, under its lock.
    void Complete(End why) override
    {
        if (client != nullptr)
            client->Read(0, copy, length);
        const NTSTATUS status = why == End::Cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
        const ULONG_PTR information = why == End::Cancelled ? 0 : length;
        // Completed while the dispatch routine still runs (at once, or by another thread
        // before the IRP was marked pending): the dispatch routine completes it.
        if (InterlockedCompareExchange(&state, kCompletedEarly, kDispatching) == kDispatching) {
            earlyStatus = status;
            earlyInformation = information;
            return;
        }
        // The cancel routine reads the IRP under the cancel lock; once the routine is cleared
        // under it, the IRP is ours to complete.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoSetCancelRoutine(irp, nullptr);
        IoReleaseCancelSpinLock(irql);
        CompleteIrp(irp, status, information);
        Release();
    }

    // The dispatch routine's end of a Pending answer: marks the IRP pending unless the
    // engine has completed the mapping meanwhile.
    NTSTATUS Pend(nxsim::HandleContext* context)
    {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelMapping);
        // Cancelled before the routine was set: the routine will not run; ask the engine.
        const bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        if (InterlockedCompareExchange(&state, kPending, kDispatching) != kDispatching)
            return FinishEarly(true);
        // From here the completion may come from any thread: the IRP is not touched again.
        if (cancelled)
            RequestEngine::Instance().Cancel(context);
        return STATUS_PENDING;
    }

    // The dispatch routine's end of a Success answer (a mapping completed at once).
    NTSTATUS Succeeded(nxsim::HandleContext* context)
    {
        if (state == kCompletedEarly)
            return FinishEarly(false);
        return Pend(context);  // the engine completes it later
    }

    void Release()
    {
        if (InterlockedDecrement(&references) == 0) {
            delete client;
            delete this;
        }
    }

private:
    static constexpr LONG kDispatching = 0;
    static constexpr LONG kPending = 1;
    static constexpr LONG kCompletedEarly = 2;

    NTSTATUS FinishEarly(bool markedPending)
    {
        IoSetCancelRoutine(irp, nullptr);
        const NTSTATUS status = earlyStatus;
        CompleteIrp(irp, earlyStatus, earlyInformation);
        Release();
        return markedPending ? STATUS_PENDING : status;
    }

    PIRP irp;
    unsigned char* copy;
    std::size_t length;
    nxkd_fixture::ClientBlock* client;
    volatile LONG state = kDispatching;
    volatile LONG references = 2;  // the dispatch routine's and the completion's
    NTSTATUS earlyStatus = STATUS_SUCCESS;
    ULONG_PTR earlyInformation = 0;
};

void CancelMapping(PDEVICE_OBJECT, PIRP irp)
{
    // Called with the cancel lock held: the IRP cannot be completed before it is released.
    FileState* file = static_cast<FileState*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
    nxsim::HandleContext* context = file != nullptr ? file->context : nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // The engine ends the mapping (IrpMapping::Complete, STATUS_CANCELLED), unless it has
    // ended already; a context closed meanwhile is refused as unknown.
    if (context != nullptr)
        RequestEngine::Instance().Cancel(context);
}

// ---- dispatch routines -------------------------------------------------------------------

// CreateFile's terms from the create request, as the engine checks them. Wine's I/O manager
// passes no security context (no desired access) and neither share access nor disposition
// in the create request; what it does pass is whether the handle does synchronous I/O. The
// rest is then taken as the one way the kernel request module opens, since it cannot be seen.
nxsim::OpenParameters OpenParametersOf(PIO_STACK_LOCATION stack)
{
    constexpr std::uint32_t kGenericReadWrite = 0xC0000000;  // GENERIC_READ | GENERIC_WRITE
    constexpr std::uint32_t kOpenExisting = 3;
    constexpr std::uint32_t kOverlapped = 0x40000000;        // FILE_FLAG_OVERLAPPED
    nxsim::OpenParameters parameters = {kGenericReadWrite, 0, kOpenExisting, 0};
    if (PIO_SECURITY_CONTEXT security = stack->Parameters.Create.SecurityContext) {
        const ACCESS_MASK access = security->DesiredAccess;
        parameters.access = 0;
        if (access & (GENERIC_READ | FILE_READ_DATA))
            parameters.access |= GENERIC_READ;
        if (access & (GENERIC_WRITE | FILE_WRITE_DATA))
            parameters.access |= GENERIC_WRITE;
        parameters.share = stack->Parameters.Create.ShareAccess;
        switch ((stack->Parameters.Create.Options >> 24) & 0xFF) {
        case FILE_CREATE: parameters.disposition = 1; break;        // CREATE_NEW
        case FILE_OVERWRITE_IF: parameters.disposition = 2; break;  // CREATE_ALWAYS
        case FILE_OPEN: parameters.disposition = 3; break;          // OPEN_EXISTING
        case FILE_OPEN_IF: parameters.disposition = 4; break;       // OPEN_ALWAYS
        case FILE_OVERWRITE: parameters.disposition = 5; break;     // TRUNCATE_EXISTING
        default: parameters.disposition = 0; break;
        }
    }
    if ((stack->Parameters.Create.Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) == 0)
        parameters.flags = kOverlapped;
    return parameters;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const int number = static_cast<DeviceExtension*>(device->DeviceExtension)->number;
    FileState* file = static_cast<FileState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FileState), kPoolTag));
    if (file == nullptr)
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    file->context = nullptr;
    file->closed = 0;
    RequestResult result = RequestEngine::Instance().Open(number, OpenParametersOf(stack), RequestorPid(), &file->context);
    if (result.status != RequestStatus::Success) {
        ExFreePoolWithTag(file, kPoolTag);
        return CompleteIrp(irp, StatusOf(result), 0);
    }
    stack->FileObject->FsContext = file;
    return CompleteIrp(irp, STATUS_SUCCESS, FILE_OPENED);
}

// The handle ends at the first of IRP_MJ_CLEANUP and IRP_MJ_CLOSE (a handle closed with its
// mapping pending gets only IRP_MJ_CLOSE under Wine); the state goes with IRP_MJ_CLOSE.
NTSTATUS DispatchCleanupClose(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FileState* file = static_cast<FileState*>(stack->FileObject->FsContext);
    if (file != nullptr) {
        if (InterlockedExchange(&file->closed, 1) == 0)
            RequestEngine::Instance().Close(file->context);
        if (stack->MajorFunction == IRP_MJ_CLOSE) {
            stack->FileObject->FsContext = nullptr;
            ExFreePoolWithTag(file, kPoolTag);
        }
    }
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchMapping(PIRP irp, FileState* file, const void* in, ULONG inSize)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    unsigned char* copy = nullptr;
    if (irp->MdlAddress != nullptr)
        copy = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (copy == nullptr && outSize != 0)
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    nxkd_fixture::ClientBlock* client =
        copy != nullptr ? nxkd_fixture::ClientBlock::Find(RequestorPid(), copy, outSize) : nullptr;
    IrpMapping* mapping = new (std::nothrow) IrpMapping(irp, copy, outSize, client);
    if (mapping == nullptr) {
        delete client;
        return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    RequestResult result =
        RequestEngine::Instance().Dispatch(file->context, kMapBuffer, in, inSize, copy, outSize, mapping);
    switch (result.status) {
    case RequestStatus::Pending: {
        NTSTATUS status = mapping->Pend(file->context);
        mapping->Release();
        return status;
    }
    case RequestStatus::Success: {
        NTSTATUS status = mapping->Succeeded(file->context);
        mapping->Release();
        return status;
    }
    case RequestStatus::Failure:
        break;
    }
    // Refused: the engine never took it.
    mapping->Release();
    mapping->Release();
    return CompleteIrp(irp, StatusOf(result), 0);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    FileState* file = static_cast<FileState*>(stack->FileObject->FsContext);
    if (file == nullptr)
        return CompleteIrp(irp, STATUS_INVALID_HANDLE, 0);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* system = irp->AssociatedIrp.SystemBuffer;
    if (code == kMapBuffer)
        return DispatchMapping(irp, file, system, inSize);
    // Buffered: one system buffer holds the input and takes the output.
    RequestResult result = RequestEngine::Instance().Dispatch(file->context, code, system, inSize, system, outSize, nullptr);
    if (result.status == RequestStatus::Success)
        return CompleteIrp(irp, STATUS_SUCCESS, result.returned);
    return CompleteIrp(irp, StatusOf(result), 0);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

// ---- device objects follow the simulated devices -----------------------------------------

NTSTATUS Link(int number, bool present)
{
    wchar_t deviceName[64], linkName[64];
    FormatName(deviceName, L"\\Device\\", number);
    FormatName(linkName, L"\\DosDevices\\", number);
    UNICODE_STRING device, link;
    RtlInitUnicodeString(&device, deviceName);
    RtlInitUnicodeString(&link, linkName);
    if (!present) {
        IoDeleteSymbolicLink(&link);
        linked[number] = false;
        Trace("device %d gone", number);
        return STATUS_SUCCESS;
    }
    if (devices[number] == nullptr) {
        PDEVICE_OBJECT object = nullptr;
        NTSTATUS status = IoCreateDevice(driverObject, sizeof(DeviceExtension), &device, FILE_DEVICE_UNKNOWN, 0, FALSE, &object);
        if (!NT_SUCCESS(status)) {
            Trace("device %d: IoCreateDevice failed 0x%lx", number, static_cast<unsigned long>(status));
            return status;
        }
        static_cast<DeviceExtension*>(object->DeviceExtension)->number = number;
        object->Flags |= DO_BUFFERED_IO;
        object->Flags &= ~DO_DEVICE_INITIALIZING;
        devices[number] = object;
    }
    NTSTATUS status = IoCreateSymbolicLink(&link, &device);
    linked[number] = NT_SUCCESS(status);
    Trace("device %d present (0x%lx)", number, static_cast<unsigned long>(status));
    return status;
}

// A removed device loses its name (new opens fail, as for an unplugged unit); the object
// stays for the handles still open on it, which the engine answers as removed.
void FollowPresence()
{
    const std::uint32_t present = nxkd_fixture::PresentDevices();
    ExAcquireFastMutex(&presenceLock);
    for (int n = 1; n <= kDevices; ++n) {
        const bool wanted = (present & (1u << n)) != 0;
        if (wanted != linked[n])
            Link(n, wanted);
    }
    ExReleaseFastMutex(&presenceLock);
}

void Watcher(PVOID)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -20 * 10000;  // 20 ms, relative
    while (KeWaitForSingleObject(&stopWatcher, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT)
        FollowPresence();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void Unload(PDRIVER_OBJECT)
{
    KeSetEvent(&stopWatcher, IO_NO_INCREMENT, FALSE);
    if (watcherThread != nullptr) {
        KeWaitForSingleObject(watcherThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(watcherThread);
    }
    ExAcquireFastMutex(&presenceLock);
    for (int n = 1; n <= kDevices; ++n) {
        if (linked[n])
            Link(n, false);
        if (devices[n] != nullptr)
            IoDeleteDevice(devices[n]);
        devices[n] = nullptr;
    }
    ExReleaseFastMutex(&presenceLock);
    nxkd_fixture::Stop();
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    driverObject = driver;
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        driver->MajorFunction[i] = DispatchOther;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    ExInitializeFastMutex(&presenceLock);
    KeInitializeEvent(&stopWatcher, NotificationEvent, FALSE);

    wchar_t path[512];
    const ULONG chars = registryPath->Length / sizeof(wchar_t) < 511 ? registryPath->Length / sizeof(wchar_t) : 511;
    RtlCopyMemory(path, registryPath->Buffer, chars * sizeof(wchar_t));
    path[chars] = L'\0';
    nxkd_fixture::Start(path);  // without a store: no device, every name absent

    FollowPresence();
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Watcher, nullptr);
    if (NT_SUCCESS(status)) {
        ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &watcherThread, nullptr);
        ZwClose(thread);
    }
    Trace("driver entry done (watcher 0x%lx)", static_cast<unsigned long>(status));
    return STATUS_SUCCESS;
}

// Wine takes a .sys that imports user-mode DLLs for a DLL and calls its entry point as
// DllMain first (reasons 0 to 3 in the second argument): the C runtime starts there, as in
// any DLL. Its call as a driver's entry point carries the registry path instead.
extern "C" BOOL __stdcall DllMainCRTStartup(PVOID, ULONG, PVOID);

extern "C" LONG_PTR NxkdDriverStart(PVOID first, PVOID second, PVOID third)
{
    if (reinterpret_cast<ULONG_PTR>(second) < 4)
        return DllMainCRTStartup(first, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(second)), third);
    return DriverEntry(static_cast<PDRIVER_OBJECT>(first), static_cast<PUNICODE_STRING>(second));
}
