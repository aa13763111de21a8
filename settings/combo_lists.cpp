/*
 * Keeps the device and frequency drop-downs in step with the devices' answers. Each Refresh probes
 * again, stores the answers in flags and rebuilds only on a change; the Choose methods find items
 * by their data, since absent entries are skipped and positions shift.
 */
#include "combo_lists.h"

const DWORD kListedRates[kListedRateCount] = {44100, 48000, 88200, 96000, 176400, 192000, 352800};

// ---------------------------------------------------------------------------
// CCmbDevList

void CCmbDevList::ForgetPresence()
{
    for (bool& present : m_present)
        present = false;
}

bool CCmbDevList::IsPresent(int index) const
{
    return index >= 0 && index < kDevicePathCount && m_present[index];
}

bool CCmbDevList::Refresh()
{
    bool changed = false;
    for (int index = 0; index < kDevicePathCount; ++index) {
        // Without a path table every device counts as absent, so the list empties.
        const bool present = m_paths != nullptr && IsDevicePresent(*m_paths, index);
        // Every index is probed even after a change is seen, so all flags end current.
        changed = changed || present != m_present[index];
        m_present[index] = present;
    }
    if (changed)
        Rebuild();
    return changed;
}

void CCmbDevList::Rebuild()
{
    ResetContent();
    for (int index = 0; index < kDevicePathCount; ++index) {
        if (!m_present[index])
            continue;
        // The first device carries the bare product name; the others their number.
        CString name;
        if (index == 0)
            name.Format(_T("%s"), m_productName.GetString());
        else
            name.Format(_T("%s(%d)"), m_productName.GetString(), index + 1);
        const int item = AddString(name);
        // A negative AddString result leaves that device without an item, and ChooseDevice then
        // selects none for it.
        if (item >= 0)
            SetItemData(item, static_cast<DWORD_PTR>(index));
    }
}

int CCmbDevList::ChooseDevice(int wanted)
{
    int chosen = kNoDevice;
    if (IsPresent(wanted)) {
        chosen = wanted;
    } else {
        for (int index = 0; index < kDevicePathCount && chosen == kNoDevice; ++index) {
            if (m_present[index])
                chosen = index;
        }
    }
    int item = CB_ERR;
    // Matched by item data, not position: with devices 0 and 2 present, device 2 is item 1.
    for (int i = 0; chosen != kNoDevice && i < GetCount(); ++i) {
        if (static_cast<int>(GetItemData(i)) == chosen)
            item = i;
    }
    // CB_ERR clears the selection when no device is chosen or its item is missing.
    SetCurSel(item);
    return chosen;
}

// ---------------------------------------------------------------------------
// CCmbFreqList

void CCmbFreqList::ForgetAvailability()
{
    for (bool& available : m_available)
        available = false;
    m_deviceIndex = kNoDevice;
}

bool CCmbFreqList::Refresh(int deviceIndex)
{
    // The flags are compared with the previous answers whichever device gave them, so switching
    // devices rebuilds only when the offered rates differ.
    m_deviceIndex = deviceIndex;
    bool changed = false;
    for (int i = 0; i < kListedRateCount; ++i) {
        const bool available =
            m_paths != nullptr && IsSampleRateAvailable(*m_paths, deviceIndex, kListedRates[i]);
        changed = changed || available != m_available[i];
        m_available[i] = available;
    }
    if (changed)
        Rebuild();
    return changed;
}

void CCmbFreqList::Rebuild()
{
    ResetContent();
    for (int i = 0; i < kListedRateCount; ++i) {
        if (!m_available[i])
            continue;
        CString text;
        // The width of six pads 44100 to line up with 176400.
        text.Format(_T("%6d Hz"), static_cast<int>(kListedRates[i]));
        const int item = AddString(text);
        if (item >= 0)
            SetItemData(item, kListedRates[i]);
    }
}

void CCmbFreqList::ChooseFrequency(DWORD rate)
{
    const int selected = GetCurSel();
    // An item already showing the rate is kept, so no SetCurSel is sent when nothing changed.
    if (selected != CB_ERR && GetItemData(selected) == rate)
        return;
    int item = CB_ERR;
    for (int i = 0; i < GetCount() && item == CB_ERR; ++i) {
        if (GetItemData(i) == rate)
            item = i;
    }
    SetCurSel(item);
}
