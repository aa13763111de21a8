/*
 * Loads the driver library with dlopen and reaches its exported COM entry points through dlsym; a
 * missing library or symbol fails the current gtest expectation instead of crashing. CreateDriver
 * goes through the class factory to get an IASIO. TestHost supplies the plain-C callbacks. Each
 * thunk reads the static current pointer, records the call under the mutex, copies out the user
 * action and runs it after unlocking. Only the most recently constructed TestHost gets callbacks,
 * and destroying any TestHost clears current, after which the thunks do nothing.
 */
#include "driver_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

TestHost* TestHost::current = nullptr;

DriverLibrary::DriverLibrary()
{
    module = dlopen(NX_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << dlerror();
}

DriverLibrary::~DriverLibrary()
{
    if (module != nullptr)
        dlclose(module);
}

template <typename F> F DriverLibrary::Symbol(const char* name)
{
    // When the load failed, module is null and dlsym is skipped, so every lookup just fails the
    // expectation and returns null.
    void* symbol = module != nullptr ? dlsym(module, name) : nullptr;
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
}

HRESULT DriverLibrary::GetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    auto f = Symbol<HRESULT (*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
    // A missing export gives E_FAIL rather than a call through a null pointer; the other wrappers
    // follow the same rule.
    return f != nullptr ? f(clsid, iid, object) : E_FAIL;
}

HRESULT DriverLibrary::CanUnloadNow()
{
    auto f = Symbol<HRESULT (*)()>("DllCanUnloadNow");
    return f != nullptr ? f() : E_FAIL;
}

HRESULT DriverLibrary::RegisterServer()
{
    auto f = Symbol<HRESULT (*)()>("DllRegisterServer");
    return f != nullptr ? f() : E_FAIL;
}

HRESULT DriverLibrary::UnregisterServer()
{
    auto f = Symbol<HRESULT (*)()>("DllUnregisterServer");
    return f != nullptr ? f() : E_FAIL;
}

BOOL DriverLibrary::EntryPoint(DWORD reason)
{
    auto f = Symbol<BOOL (*)(HINSTANCE, DWORD, LPVOID)>("DllEntryPoint");
    // Called with a null instance and null reserved pointer; only the reason varies.
    return f != nullptr ? f(nullptr, reason, nullptr) : FALSE;
}

IASIO* DriverLibrary::CreateDriver()
{
    IClassFactory* factory = nullptr;
    if (GetClassObject(CLSID_Brixen, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        return nullptr;
    IASIO* driver = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, CLSID_Brixen, reinterpret_cast<void**>(&driver));
    // The factory is released whether CreateInstance succeeded or not; the returned driver holds
    // its own reference.
    factory->Release();
    return hr == S_OK ? driver : nullptr;
}

TestHost::TestHost()
{
    callbacks = {};
    callbacks.bufferSwitch = &TestHost::BufferSwitchThunk;
    callbacks.asioMessage = &TestHost::AsioMessageThunk;
    // Replaces any earlier host as the target of both thunks.
    current = this;
}

TestHost::~TestHost()
{
    current = nullptr;
}

std::vector<HostCall> TestHost::Calls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

void TestHost::ClearCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
}

int TestHost::BufferSwitchCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const HostCall& call : calls)
        n += call.kind == HostCall::BufferSwitch ? 1 : 0;
    return n;
}

void TestHost::SupportResetRequest(bool supported)
{
    std::lock_guard<std::mutex> lock(mutex);
    supportReset = supported;
}

void TestHost::OnBufferSwitch(std::function<void(LONG)> action)
{
    std::lock_guard<std::mutex> lock(mutex);
    onSwitch = std::move(action);
}

void TestHost::OnAsioMessage(std::function<void(LONG, LONG)> action)
{
    std::lock_guard<std::mutex> lock(mutex);
    onMessage = std::move(action);
}

void TestHost::BufferSwitchThunk(LONG index, ASIOBool direct)
{
    TestHost* host = current;
    if (host == nullptr)
        return;
    std::function<void(LONG)> action;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->calls.push_back({HostCall::BufferSwitch, index, direct});
        // The action is copied under the lock and run after it is released, so it may call Calls,
        // ClearCalls or install a new action without deadlocking on the non-recursive mutex.
        action = host->onSwitch;
    }
    if (action)
        action(index);
}

LONG TestHost::AsioMessageThunk(LONG selector, LONG value, void*, double*)
{
    TestHost* host = current;
    if (host == nullptr)
        return 0;
    std::function<void(LONG, LONG)> action;
    bool supportReset;
    {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->calls.push_back({HostCall::AsioMessage, selector, value});
        action = host->onMessage;
        supportReset = host->supportReset;
    }
    if (action)
        action(selector, value);
    // Only the reset-request query is answered from the flag: (kAsioSelectorSupported,
    // kAsioResetRequest) returns 1 by default. Any other selector or queried value returns 0.
    if (selector == kAsioSelectorSupported)
        return (value == kAsioResetRequest && supportReset) ? 1 : 0;
    return 0;
}
