// Announcements to the registered clients: their message and removal events (and, through
// SignalClientEvent, the period event), in this process and in the others of the store.
#include "driver.h"

namespace nxsim {

void SignalClientEvent(std::uint32_t processId, NxHandle64 event)
{
    if (processId == TheDriver().pid) {
        if (HANDLE handle = WireToHandle(event))
            SetEvent(handle);
    } else if (event != 0 && StoreOs::DeliversEvents()) {
        StoreOs::Deliver(processId, event);
    }
}

// Signals the message (or removal) event of every client registered on the device, in this
// process and in the others; `clientFlags` are raised for each of them first. `except` (a
// handle of this driver) is left out.
void Driver::Announce(int number, bool removal, const HandleContext* except, DWORD clientFlags)
{
    for (HandleContext* h : handles) {
        if (h == except || !h->registered || !BelongsTo(*h, number))
            continue;
        if (clientFlags != 0) {
            if (StoredClient* c = ClientOf(*h, false))
                c->notifyFlags |= clientFlags;
        }
        SignalClientEvent(h->pid, removal ? h->removalEvent : h->messageEvent);
    }
    bool wake = false;
    for (StoredClient& c : store->clients) {
        if (c.pid == pid || !c.registered || !ClientOfDevice(c, number))
            continue;
        c.notifyFlags |= clientFlags;
        if (StoreOs::DeliversEvents()) {
            SignalClientEvent(c.eventPid != 0 ? c.eventPid : c.pid, removal ? c.removalEvent : c.messageEvent);
        } else {
            (removal ? c.pendingRemoval : c.pendingMessage) = 1;
            wake = true;
        }
    }
    if (wake && os != nullptr)
        os->Wake();
}

// The watcher's round: signals what other processes announced to this one, and brings this
// process's streams up to date.
void Driver::Watch()
{
    {
        Guard guard(this);
        for (StoredClient& c : store->clients) {
            if (!c.used || c.pid != pid || (!c.pendingMessage && !c.pendingRemoval))
                continue;
            for (HandleContext* h : handles) {
                if (h->id != c.handleId || !h->registered)
                    continue;
                if (c.pendingMessage)
                    SignalClientEvent(h->pid, h->messageEvent);
                if (c.pendingRemoval)
                    SignalClientEvent(h->pid, h->removalEvent);
            }
            c.pendingMessage = 0;
            c.pendingRemoval = 0;
        }
        for (int n = 1; n <= kDeviceCount; ++n)
            Sync(n);
    }
    JoinFinished();
}

namespace {

DWORD WINAPI WatcherMain(LPVOID parameter)
{
    Driver* driver = static_cast<Driver*>(parameter);
    while (!driver->watcherStop) {
        const std::uint32_t seen = __atomic_load_n(&driver->store->header.wakeSerial, __ATOMIC_ACQUIRE);
        driver->Watch();
        if (driver->watcherStop)
            break;
        // The timeout also covers a halt or removal made while no wake was sent.
        driver->os->WaitWake(seen, 200);
    }
    return 0;
}

}  // namespace

void Driver::StartWatcher()
{
    if (os == nullptr || StoreOs::DeliversEvents() || watcher != nullptr)
        return;
    watcherStop = false;
    watcher = CreateThread(nullptr, 0, WatcherMain, this, 0, nullptr);
}

void Driver::StopWatcher()
{
    HANDLE thread = nullptr;
    {
        Lock guard(&lock);
        thread = watcher;
        watcher = nullptr;
        if (thread != nullptr) {
            watcherStop = true;
            os->Wake();
        }
    }
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

}  // namespace nxsim
