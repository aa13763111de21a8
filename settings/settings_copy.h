// The dialog's two copies of the driver settings record: the current copy (what the
// controls show) and the saved copy (what was last read from or written to the devices).
// Only the first 336 bytes are kept; the status word belongs to requests and replies.
#pragma once

#include "nxkd_requests.h"

// A copy as the dialog holds it before any device was read: the record defaults at
// 280 to 332, zero elsewhere.
void SetDefaultCopy(NxSettingsRecord* copy);
// Copies the kept part (the first 336 bytes); the status word of `to` is left alone.
void CopyKeptPart(NxSettingsRecord* to, const NxSettingsRecord& from);

// Whether the user changed anything that the devices care about. Offsets 0 to 279, 292,
// 328 and 332 are not compared; the flags at 280, 284, 300 and 308 are compared as true or
// false, and an adjustment value only while its flag is set.
bool SettingsCopiesEqual(const NxSettingsRecord& a, const NxSettingsRecord& b);

// What the record gives the controls: the slider level and the match check box.
struct ControlValues {
    LONG level;
    bool match;  // "Match with the ASIO sample rate" ticked
};

// The record side of showing a copy: its adjustment words are bounded by its level.
ControlValues PrepareCopyForControls(NxSettingsRecord* copy);
// The record side of reading the controls: level, bounds, match word and level mode.
void StoreControlValues(NxSettingsRecord* copy, int sliderPosition, bool match);
