// The latency level as the main dialog shows it: the slider's level, the adjustment words
// that travel with it in the settings record, the two meters and the placement of the
// tick labels. The tables behind the level live once in common/latency_tables.h, shared
// with the ASIO driver.
#pragma once

#include "latency_tables.h"
#include "nxkd_requests.h"

constexpr int kSliderMin = 0;
constexpr int kSliderMax = kLatencyLevels - 1;

// A slider position as a level: the slider may report anything it was set to, the
// record holds 0 to 9 only.
LONG ClampLatencyLevel(int position);

// One adjustment word kept within the level's limit: 0 while its enable flag is clear,
// else clamped to -limit .. +limit.
LONG BoundAdjustment(LONG enabled, LONG value, LONG level);
// Both adjustment pairs (300/304 and 308/312) of a record bounded by the level.
void BoundLevelValues(NxSettingsRecord* record, LONG level);

// How many "O" each meter shows for a slider with range maximum `rangeMax` at `position`:
// real time grows towards the small buffers, stability towards the large ones.
int RealTimeMeterLength(int rangeMax, int position);
int StabilityMeterLength(int position);

// The left edge that centres a label `width` wide under a tick at `tickX` (same
// coordinates); the half width is rounded towards zero.
LONG CentredLabelLeft(LONG tickX, LONG width);

// A tick whose x the slider reported: its slider position and client x.
struct TickSample {
    LONG position;
    LONG x;
};
// The client x of the tick at `position`: the reported one when there is one, else found
// on the line through the reported ticks furthest apart (the end ticks the platform keeps
// to itself lie one spacing beyond the others), rounded to the nearest pixel. False with
// fewer than two distinct reported positions.
bool TickXFromSamples(const TickSample* samples, int count, LONG position, LONG* x);
