// The shared store in the Windows sim builds: a named file mapping backed by the paging
// file (it goes away with the last process that holds it), a named mutex (a process that
// dies holding it hands it on as WAIT_ABANDONED), and events of other processes reached
// by duplicating their handles, as a kernel driver references a client's event object.
#include "shared_store.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace nxsim {

struct StoreOs::Os {
    HANDLE mutex = nullptr;
    HANDLE mapping = nullptr;
};

namespace {

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void LayOut(Store* store)
{
    std::memset(store, 0, sizeof(Store));
    store->header.magic = kStoreMagic;
    store->header.version = kStoreVersion;
    store->header.size = sizeof(Store);
    store->header.nextInstance = 1;
    store->header.nextSequence = 1;
    store->header.nextStatusOrder = 1;
    store->header.ready = 1;
}

bool Valid(const Store& store)
{
    return store.header.magic == kStoreMagic && store.header.version == kStoreVersion &&
           store.header.size == sizeof(Store) && store.header.ready == 1;
}

}  // namespace

StoreOs* StoreOs::Open(const std::string& name, std::string* error, bool* fresh)
{
    const std::wstring base = L"Local\\" + Widen(name);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (base + L"-lock").c_str());
    if (mutex == nullptr) {
        *error = "cannot create the store's mutex (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    // Held until the caller has registered: the creator lays the store out under it.
    WaitForSingleObject(mutex, INFINITE);
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Store), base.c_str());
    const bool existed = mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Store)) : nullptr;
    if (view == nullptr) {
        *error = "cannot map the shared store (error " + std::to_string(GetLastError()) + ")";
        if (mapping != nullptr)
            CloseHandle(mapping);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return nullptr;
    }
    Store* store = static_cast<Store*>(view);
    *fresh = false;
    if (!existed || !Valid(*store)) {
        if (existed)
            std::fprintf(stderr, "nxkd_sim: replacing a shared store that cannot be trusted\n");
        LayOut(store);
        *fresh = true;
    }
    StoreOs* result = new StoreOs;
    result->store = store;
    result->os = new Os{mutex, mapping};
    return result;
}

StoreOs::~StoreOs()
{
    UnmapViewOfFile(store);
    CloseHandle(os->mapping);
    CloseHandle(os->mutex);
    delete os;
}

// One mutex serves as the attach lock and the store lock (a thread may hold it twice).
void StoreOs::TakeAttachLock() { WaitForSingleObject(os->mutex, INFINITE); }

void StoreOs::ReleaseAttachLock() { ReleaseMutex(os->mutex); }

void StoreOs::Lock(bool* recovered)
{
    *recovered = WaitForSingleObject(os->mutex, INFINITE) == WAIT_ABANDONED;
}

void StoreOs::Unlock() { ReleaseMutex(os->mutex); }

void StoreOs::Discard() {}

std::uint32_t StoreOs::CurrentPid() { return GetCurrentProcessId(); }

std::uint64_t StoreOs::ProcessStamp(std::uint32_t pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return 0;
    DWORD code = 0;
    FILETIME created, exited, kernel, user;
    std::uint64_t stamp = 0;
    if (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
        GetProcessTimes(process, &created, &exited, &kernel, &user))
        stamp = ((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) | 1;
    CloseHandle(process);
    return stamp;
}

bool StoreOs::DeliversEvents() { return true; }

void StoreOs::Deliver(std::uint32_t pid, NxHandle64 event)
{
    if (event == 0)
        return;
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (process == nullptr)
        return;
    HANDLE local = nullptr;
    if (DuplicateHandle(process, WireToHandle(event), GetCurrentProcess(), &local, EVENT_MODIFY_STATE, FALSE, 0)) {
        SetEvent(local);
        CloseHandle(local);
    }
    CloseHandle(process);
}

NxHandle64 StoreOs::Hold(std::uint32_t pid, NxHandle64 event)
{
    if (event == 0)
        return 0;
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (process == nullptr)
        return 0;
    HANDLE local = nullptr;
    if (!DuplicateHandle(process, WireToHandle(event), GetCurrentProcess(), &local, EVENT_MODIFY_STATE, FALSE, 0))
        local = nullptr;
    CloseHandle(process);
    return HandleToWire(local);
}

void StoreOs::Release(NxHandle64 held)
{
    if (HANDLE handle = WireToHandle(held))
        CloseHandle(handle);
}

void StoreOs::Wake() {}

void StoreOs::WaitWake(std::uint32_t, unsigned timeoutMs) { Sleep(timeoutMs); }

std::string StoreOs::FullPath(const std::string& path)
{
    char full[MAX_PATH * 2];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, nullptr);
    std::string result = length > 0 && length < sizeof(full) ? std::string(full, length) : path;
    // Windows file names ignore case: so does the store's name.
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string StoreNameFor(const std::string& fullPath)
{
    char name[96];
    std::snprintf(name, sizeof(name), "nxkd-sim-v%u-%016llx", static_cast<unsigned>(kStoreVersion),
                  static_cast<unsigned long long>(HashText(fullPath)));
    return name;
}

}  // namespace nxsim
