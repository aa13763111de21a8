#include "device_access.h"

void FillDevicePathTable(DevicePathTable* table)
{
    for (int i = 0; i < kDevicePathCount; ++i) {
        table->entries[i].index = i;
        FormatDevicePathW(table->entries[i].path, i + 1);
    }
}

// The entry an index selects, or null. Read as unsigned, so the no-device value -1
// selects nothing, like any index of 4 or more.
static const DevicePathEntry* EntryOf(const DevicePathTable& table, int index)
{
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(kDevicePathCount))
        return nullptr;
    return &table.entries[index];
}

static bool ProbePath(const WCHAR* path)
{
    HANDLE handle = OpenDeviceW(path);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseDevice(handle);
    return true;
}

bool IsDevicePresent(const DevicePathTable& table, int index)
{
    const DevicePathEntry* entry = EntryOf(table, index);
    return entry != nullptr && ProbePath(entry->path);
}

int CountPresentDevices(const DevicePathTable& table)
{
    int count = 0;
    for (const DevicePathEntry& entry : table.entries) {
        if (ProbePath(entry.path))
            ++count;
    }
    return count;
}

// The settings requests and the busy check first make sure the device object is there,
// then send on a handle of their own.
static bool SendToPresentDevice(const DevicePathEntry& entry, DWORD code, void* record, DWORD length)
{
    return ProbePath(entry.path) && SendRequestOnce(entry.path, code, record, length);
}

bool ReadSettings(const DevicePathTable& table, NxSettingsRecord* record)
{
    for (const DevicePathEntry& entry : table.entries) {
        if (SendToPresentDevice(entry, IOCTL_NXKD_GET_SETTINGS, record, sizeof(*record)))
            return true;
    }
    return false;
}

LONG MergeVerdict(LONG merged, LONG deviceVerdict)
{
    if (deviceVerdict == 2 || deviceVerdict == 3)
        return kVerdictPowerCycle;
    if (deviceVerdict == kVerdictTakenLater && merged != kVerdictPowerCycle)
        return kVerdictTakenLater;
    return merged;
}

bool WriteSettings(const DevicePathTable& table, NxSettingsRecord* record)
{
    bool anyAnswered = false;
    LONG merged = kVerdictTaken;
    for (const DevicePathEntry& entry : table.entries) {
        // No copy per device: each device receives what the previous reply left.
        if (!SendToPresentDevice(entry, IOCTL_NXKD_SET_SETTINGS, record, sizeof(*record)))
            continue;
        anyAnswered = true;
        merged = MergeVerdict(merged, record->status);
    }
    if (anyAnswered)
        record->status = merged;
    return anyAnswered;
}

bool IsAnyDeviceBusy(const DevicePathTable& table)
{
    NxFlagRecord active = {0};
    for (const DevicePathEntry& entry : table.entries) {
        if (SendToPresentDevice(entry, IOCTL_NXKD_GET_CLIENT_ACTIVE, &active, sizeof(active)) &&
            active.value != 0)
            return true;
    }
    return false;
}

// The frequency of the ASIO client that has stored its status with a device, if any.
static bool GetAsioClientRate(const DevicePathTable& table, DWORD* rate)
{
    for (const DevicePathEntry& entry : table.entries) {
        NxAsioStatusRecord status = {};
        if (SendRequestOnce(entry.path, IOCTL_NXKD_GET_ASIO_STATUS, &status, sizeof(status)) &&
            status.deviceCount != 0) {
            *rate = static_cast<DWORD>(status.sampleRate);
            return true;
        }
    }
    return false;
}

// The frequency the first device that answers both requests runs at. The device
// information request only tells that the device object answers.
static bool GetRunningRate(const DevicePathTable& table, DWORD* rate)
{
    for (const DevicePathEntry& entry : table.entries) {
        NxDeviceInfoRecord info = {};
        if (!SendRequestOnce(entry.path, IOCTL_NXKD_GET_DEVICE_INFO, &info, sizeof(info)))
            continue;
        NxValueRecord running = {0, 0};
        if (!SendRequestOnce(entry.path, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE, &running, sizeof(running)))
            continue;
        *rate = static_cast<DWORD>(running.value);
        return true;
    }
    return false;
}

bool GetDisplaySampleRate(const DevicePathTable& table, DWORD* rate)
{
    return GetAsioClientRate(table, rate) || GetRunningRate(table, rate);
}

bool IsSampleRateAvailable(const DevicePathTable& table, int index, DWORD rate)
{
    const DevicePathEntry* entry = EntryOf(table, index);
    if (entry == nullptr)
        return false;
    NxRateRecord query = {0, static_cast<LONG>(rate), 0};
    if (!SendRequestOnce(entry->path, IOCTL_NXKD_QUERY_SAMPLE_RATE, &query, sizeof(query)))
        return false;
    return query.flag != 0;
}

void SetDeviceSampleRate(const DevicePathTable& table, int index, DWORD rate)
{
    const DevicePathEntry* entry = EntryOf(table, index);
    if (entry == nullptr)
        return;
    NxValueRecord record = {0, static_cast<LONG>(rate)};
    SendRequestOnce(entry->path, IOCTL_NXKD_SET_SAMPLE_RATE, &record, sizeof(record));
}

bool ReadClockStatus(const DevicePathTable& table, int index, NxClockStatusRecord* status)
{
    const DevicePathEntry* entry = EntryOf(table, index);
    return entry != nullptr &&
           SendRequestOnce(entry->path, IOCTL_NXKD_GET_CLOCK_STATUS, status, sizeof(*status));
}
