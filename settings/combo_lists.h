// The two drop-down lists at the top of the main dialog. Both follow the devices by
// polling: a refresh asks the devices again and rebuilds the list only when what they
// answer changed, so the 330 ms refresh neither flickers nor closes an open list.
#pragma once

#include "afxui.h"
#include "device_access.h"

// Control 1136: one item per present device object, the item data its index.
class CCmbDevList : public CComboBox {
public:
    void SetDevicePaths(const DevicePathTable* table) { m_paths = table; }
    void SetProductName(const WCHAR* name) { m_productName = name; }
    // The next refresh sees every present device as new.
    void ForgetPresence();

    // Probes the four paths; rebuilds the list and returns true when presence changed.
    bool Refresh();
    // The device to select given the one wanted: itself when present, else the lowest
    // present index, else kNoDevice. Its item is selected (none for kNoDevice).
    int ChooseDevice(int wanted);

    bool IsPresent(int index) const;

private:
    void Rebuild();

    const DevicePathTable* m_paths = nullptr;
    CString m_productName;
    bool m_present[kDevicePathCount] = {};
};

// The frequencies the lists offer, in list order; 384000 Hz is not offered.
constexpr int kListedRateCount = 7;
extern const DWORD kListedRates[kListedRateCount];

// Control 1130: the listed frequencies that the selected device offers, the item data
// the frequency in Hz.
class CCmbFreqList : public CComboBox {
public:
    void SetDevicePaths(const DevicePathTable* table) { m_paths = table; }
    // The next refresh rebuilds the list from whatever the device offers.
    void ForgetAvailability();

    // Asks the device of `deviceIndex` for every listed frequency; rebuilds the list and
    // returns true when an answer changed.
    bool Refresh(int deviceIndex);
    // Selects the item of that frequency, none when the list lacks it; an item already
    // selected with it is left alone.
    void ChooseFrequency(DWORD rate);

private:
    void Rebuild();

    const DevicePathTable* m_paths = nullptr;
    bool m_available[kListedRateCount] = {};
    int m_deviceIndex = kNoDevice;
};
