/*
 * Moves the dialog's settings copies between the record and the controls. A copy starts zeroed
 * with the record defaults preset, is compared with another to decide whether the devices need it,
 * and is read into or written from the slider and match box; showing and storing both rebound the
 * adjustment words by the level.
 */
#include "settings_copy.h"

#include "buffer_size.h"

#include <cstring>

void SetDefaultCopy(NxSettingsRecord* copy)
{
    // Zeroing first leaves every field the defaults don't set at zero.
    std::memset(copy, 0, sizeof(*copy));
    PresetSettingsDefaults(copy);
}

void CopyKeptPart(NxSettingsRecord* to, const NxSettingsRecord& from)
{
    std::memcpy(to, &from, kSettingsCopyBytes);
}

namespace {

bool SameTruth(LONG a, LONG b)
{
    return (a != 0) == (b != 0);
}

bool SameAdjustment(LONG enabledA, LONG valueA, LONG enabledB, LONG valueB)
{
    if (!SameTruth(enabledA, enabledB))
        return false;
    // With both flags set, values 3 and 5 differ; with both clear they count as equal.
    return enabledA == 0 || valueA == valueB;
}

}  // namespace

bool SettingsCopiesEqual(const NxSettingsRecord& a, const NxSettingsRecord& b)
{
    return SameAdjustment(a.adjustment1Enabled, a.adjustment1, b.adjustment1Enabled, b.adjustment1) &&
           SameAdjustment(a.adjustment2Enabled, a.adjustment2, b.adjustment2Enabled, b.adjustment2) &&
           a.latencyLevel == b.latencyLevel && SameTruth(a.option280, b.option280) &&
           SameTruth(a.option284, b.option284) && a.independentRate == b.independentRate &&
           a.levelMode == b.levelMode && a.option320 == b.option320 && a.option324 == b.option324;
}

ControlValues PrepareCopyForControls(NxSettingsRecord* copy)
{
    BoundLevelValues(copy, copy->latencyLevel);
    // A level outside the tables (a damaged record) is shown as the level the driver and
    // the size text use for it, not as the slider's nearest end.
    return ControlValues{SanitizeLatencyLevel(copy->latencyLevel), copy->independentRate == 0};
}

void StoreControlValues(NxSettingsRecord* copy, int sliderPosition, bool match)
{
    // Clamped first so that levelMode[level] stays inside the table.
    const LONG level = ClampLatencyLevel(sliderPosition);
    copy->latencyLevel = level;
    BoundLevelValues(copy, level);
    // Ticked stores 0 and unticked 1, the inverse of the test in PrepareCopyForControls.
    copy->independentRate = match ? 0 : 1;
    copy->levelMode = levelMode[level];
}
