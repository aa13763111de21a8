/*
 * Turns slider positions into latency levels and keeps a record's two adjustment words inside the
 * level's limit, then derives what the dialog draws from a position: the lengths of two mirrored
 * meters and the left edges of tick labels, whose x may be extrapolated from ticks the slider
 * reported.
 */
#include "buffer_size.h"

LONG ClampLatencyLevel(int position)
{
    if (position < kSliderMin)
        return kSliderMin;
    if (position > kSliderMax)
        return kSliderMax;
    return position;
}

LONG BoundAdjustment(LONG enabled, LONG value, LONG level)
{
    if (enabled == 0)
        return 0;
    const LONG limit = LevelLimit(level);
    if (value < -limit)
        return -limit;
    if (value > limit)
        return limit;
    return value;
}

void BoundLevelValues(NxSettingsRecord* record, LONG level)
{
    record->adjustment1 = BoundAdjustment(record->adjustment1Enabled, record->adjustment1, level);
    record->adjustment2 = BoundAdjustment(record->adjustment2Enabled, record->adjustment2, level);
}

int RealTimeMeterLength(int rangeMax, int position)
{
    // Counts from the other end: with rangeMax 9, position 0 gives 10 and position 9 gives 1; a
    // position past rangeMax gives 0.
    const int length = rangeMax - position + 1;
    return length > 0 ? length : 0;
}

int StabilityMeterLength(int position)
{
    return position >= 0 ? position + 1 : 0;
}

LONG CentredLabelLeft(LONG tickX, LONG width)
{
    return tickX - width / 2;
}

bool TickXFromSamples(const TickSample* samples, int count, LONG position, LONG* x)
{
    const TickSample* low = nullptr;
    const TickSample* high = nullptr;
    for (int i = 0; i < count; ++i) {
        const TickSample& sample = samples[i];
        if (sample.position == position) {
            *x = sample.x;
            return true;
        }
        if (low == nullptr || sample.position < low->position)
            low = &sample;
        if (high == nullptr || sample.position > high->position)
            high = &sample;
    }
    // No samples, or all at one position, leave no line to extrapolate along.
    if (low == nullptr || low->position == high->position)
        return false;
    // Example: samples (1, 20) and (8, 90) put position 0 at 20 - 10 = 10 and position 9 at 20 +
    // 80 = 100; the product is widened so it cannot overflow LONG.
    const long long numerator = static_cast<long long>(position - low->position) * (high->x - low->x);
    const long long denominator = high->position - low->position;
    // Round half away from zero so that ticks left of the first one come out symmetric.
    const long long offset = numerator >= 0 ? (2 * numerator + denominator) / (2 * denominator)
                                            : -((-2 * numerator + denominator) / (2 * denominator));
    *x = static_cast<LONG>(low->x + offset);
    return true;
}
