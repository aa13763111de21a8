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
