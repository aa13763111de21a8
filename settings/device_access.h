// The settings program's traffic with the kernel driver: the device path table and the
// stateless operations over it. Nothing here keeps a device object open: every request
// opens its path anew and closes it right after, so the program never holds a device
// against the ASIO driver or a later unplug. No operation reports an error of its own;
// a path that cannot be opened or a request that fails is a device that does not answer.
#pragma once

#include "nxkd_requests.h"
#include "win32.h"

// ---------------------------------------------------------------------------
// Device path table: the program's only description of the devices.

constexpr int kDevicePathCount = 4;
constexpr int kNoDevice = -1;  // selected device index when none is selected

struct DevicePathEntry {
    LONG index;                     // 0 to 3
    WCHAR path[kDevicePathChars];   // "\\.\Nxkd2650001" for index 0
};

struct DevicePathTable {
    DevicePathEntry entries[kDevicePathCount];
};

// Fills all four entries: index i names device number i + 1.
void FillDevicePathTable(DevicePathTable* table);

// ---------------------------------------------------------------------------
// Presence.

// Opens and closes the path of the given index at once; false for an index of 4 or more
// (the no-device value -1 included).
bool IsDevicePresent(const DevicePathTable& table, int index);
// How many of the four paths can be opened.
int CountPresentDevices(const DevicePathTable& table);

// ---------------------------------------------------------------------------
// The driver settings record. The caller presets offsets 280 to 332 before a read.

// Reads from the first device that answers. The status word is left for the caller to
// test; when no device answers the record is left as it was.
bool ReadSettings(const DevicePathTable& table, NxSettingsRecord* record);

// Writes to every device that answers, the same buffer going from device to device.
// True when at least one answered; then the status word holds the merged verdict
// (kVerdictTaken, kVerdictTakenLater or kVerdictPowerCycle).
bool WriteSettings(const DevicePathTable& table, NxSettingsRecord* record);

constexpr LONG kVerdictTaken = 0;
constexpr LONG kVerdictTakenLater = 1;   // takes effect once no application uses the device
constexpr LONG kVerdictPowerCycle = 2;   // takes effect after the unit is switched off and on
// The merge of one device's verdict into the verdict so far: 2 wins over 1, 1 over 0;
// a device's 3 counts as 2, unknown values count as 0.
LONG MergeVerdict(LONG merged, LONG deviceVerdict);

// True as soon as one device reports an application using it.
bool IsAnyDeviceBusy(const DevicePathTable& table);

// ---------------------------------------------------------------------------
// Sampling frequencies and clock.

// The frequency for the buffer-size display: the running ASIO client's, else the one the
// first answering device runs at. False when no device gives either.
bool GetDisplaySampleRate(const DevicePathTable& table, DWORD* rate);

// Whether the device of the given index offers the frequency; false when it does not
// answer or the index selects no device.
bool IsSampleRateAvailable(const DevicePathTable& table, int index, DWORD rate);

// Sets the frequency of the device of the given index; sends nothing when the index selects
// no device. The device's answer is not used: the next clock status poll shows the outcome.
void SetDeviceSampleRate(const DevicePathTable& table, int index, DWORD rate);

// Sends the caller's clock status record (the previous reply) to the device of the given
// index and leaves the reply in it. False when the device does not answer or the index
// selects no device.
bool ReadClockStatus(const DevicePathTable& table, int index, NxClockStatusRecord* status);
