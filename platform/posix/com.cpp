// COM identifiers and helpers, and the module entry helpers.
#include "objects.h"
#include "win32_posix.h"

#include <cstdio>

// Defines the two COM interface identifiers, writes a GUID as braced uppercase hex in wide
// characters, and tracks each thread's COM apartment. CoInitializeEx counts entries and keeps the
// threading model, CoUninitialize drops one entry, and CurrentApartment reports the model while
// any entry remains.
extern const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size)
{
    char text[40];
    const int length = std::snprintf(
        text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
        guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    // The text is 38 characters (32 hex digits, four dashes, two braces), so the buffer needs 39,
    // terminator included; the copy and the return count it.
    if (buffer == nullptr || size < length + 1)
        return 0;
    for (int i = 0; i <= length; ++i)
        buffer[i] = static_cast<WCHAR>(text[i]);
    return length + 1;
}

namespace {

// The calling thread's apartment: how often it was entered, and whether single-threaded.
thread_local int apartmentEntries = 0;
thread_local bool apartmentSingleThreaded = false;

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD flags)
{
    const bool singleThreaded = (flags & COINIT_APARTMENTTHREADED) != 0;
    // A later entry with the other model is refused without counting, so the first model stays.
    if (apartmentEntries > 0 && apartmentSingleThreaded != singleThreaded)
        return RPC_E_CHANGED_MODE;
    apartmentSingleThreaded = singleThreaded;
    // Only the first entry gives S_OK; each success, S_FALSE included, needs its own
    // CoUninitialize.
    return apartmentEntries++ == 0 ? S_OK : S_FALSE;
}

void WINAPI CoUninitialize()
{
    // Extra calls stop at zero instead of going negative.
    if (apartmentEntries > 0)
        --apartmentEntries;
}

namespace nxplat {

const char* CurrentApartment()
{
    if (apartmentEntries == 0)
        return "";
    return apartmentSingleThreaded ? "STA" : "MTA";
}

}  // namespace nxplat

BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }
