// The main dialog's record logic: the bounds of the adjustment words by level, the record
// transfers to and from the controls, the change rule that decides whether Close asks,
// and the arithmetic of the meters and the tick labels.
#include "buffer_size.h"
#include "settings_copy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>

namespace {

// Returns the record by value, so each test that calls it starts from its own fresh default copy.
NxSettingsRecord DefaultCopy()
{
    NxSettingsRecord copy;
    SetDefaultCopy(&copy);
    return copy;
}

// From the table: a zero flag gives 0 whatever the value. Any non-zero flag, even 7, clamps the
// value symmetrically to a limit that grows with the level: 2 at level 0, 3 at 2, 8 at 4, 12 at 5
// and 6, 16 at 7, 25 at 8 and 70 at 9. For example {1, 30, 8} gives 25 and {1, -71, 9} gives -70.
// The extreme LONG values at level 2 come out as 3 and -3.
TEST(BufferSizeControlTest, AdjustmentBoundsByLevel)
{
    struct Case {
        LONG enabled, value, level, bounded;
    } cases[] = {
        {1, 30, 8, 25},   {1, 30, 0, 2},     {0, 30, 8, 0},    {0, -7, 3, 0},
        {1, -30, 8, -25}, {1, -30, 9, -30},  {1, 70, 9, 70},   {1, 71, 9, 70},
        {1, -71, 9, -70}, {1, 12, 5, 12},    {1, 13, 6, 12},   {1, -3, 1, -3},
        {1, 9, 4, 8},     {7, 30, 7, 16},    {1, 0x7FFFFFFF, 2, 3},
        {1, static_cast<LONG>(0x80000000u), 2, -3},
    };
    for (const Case& c : cases) {
        // One assertion serves every row, so the streamed flag, value and level name the row that
        // failed.
        EXPECT_EQ(c.bounded, BoundAdjustment(c.enabled, c.value, c.level))
            << "flag " << c.enabled << " value " << c.value << " level " << c.level;
    }
}

// BoundLevelValues applies the single-value rule to each pair on its own. Pair 1 is enabled, so 30
// at level 8 becomes 25; pair 2 is disabled, so -30 becomes 0.
TEST(BufferSizeControlTest, BothAdjustmentPairsAreBounded)
{
    NxSettingsRecord copy = DefaultCopy();
    copy.adjustment1Enabled = 1;
    copy.adjustment1 = 30;
    copy.adjustment2Enabled = 0;
    copy.adjustment2 = -30;
    BoundLevelValues(&copy, 8);
    EXPECT_EQ(25, copy.adjustment1);
    EXPECT_EQ(0, copy.adjustment2);
    EXPECT_EQ(1, copy.adjustment1Enabled);  // the flags themselves are never changed
    EXPECT_EQ(0, copy.adjustment2Enabled);
}

// Any position outside 0 to 9 goes to the nearer end, even one as far out as 1 << 30.
TEST(BufferSizeControlTest, SliderPositionIsClampedToTheLevels)
{
    EXPECT_EQ(0, ClampLatencyLevel(-1));
    EXPECT_EQ(0, ClampLatencyLevel(0));
    EXPECT_EQ(5, ClampLatencyLevel(5));
    EXPECT_EQ(9, ClampLatencyLevel(9));
    EXPECT_EQ(9, ClampLatencyLevel(10));
    EXPECT_EQ(9, ClampLatencyLevel(1 << 30));
}

// The cases fit a real-time length of top - position + 1 and a stability length of position + 1,
// so the two always add up to 11 inside the range. At position 5 that gives 9 - 5 + 1 = 5 and 5 +
// 1 = 6.
TEST(BufferSizeControlTest, MetersFollowTheSliderPosition)
{
    EXPECT_EQ(10, RealTimeMeterLength(9, 0));
    EXPECT_EQ(1, StabilityMeterLength(0));
    EXPECT_EQ(1, RealTimeMeterLength(9, 9));
    EXPECT_EQ(10, StabilityMeterLength(9));
    EXPECT_EQ(5, RealTimeMeterLength(9, 5));
    EXPECT_EQ(6, StabilityMeterLength(5));
    // A position past the range never asks for a negative count.
    EXPECT_EQ(0, RealTimeMeterLength(9, 12));
    // -3 + 1 = -2 is raised to 0, just as 9 - 12 + 1 = -2 is for the real-time meter above.
    EXPECT_EQ(0, StabilityMeterLength(-3));
}

// Left edge = tick x minus half the label width in integer division: 100 - 10/2 = 95, 0 - 7/2 =
// -3, and a zero width leaves the tick x unchanged.
TEST(BufferSizeControlTest, LabelIsCentredUnderItsTick)
{
    EXPECT_EQ(95, CentredLabelLeft(100, 10));
    EXPECT_EQ(96, CentredLabelLeft(100, 9));  // half of 9 rounds towards zero
    EXPECT_EQ(-3, CentredLabelLeft(0, 7));
    EXPECT_EQ(100, CentredLabelLeft(100, 0));
}

TEST(SettingsCopyTest, DefaultCopyHoldsTheRecordDefaults)
{
    NxSettingsRecord copy;
    // Every byte is filled with a non-zero pattern first, so a field that reads back as 0 must
    // have been written by SetDefaultCopy; the two table corners check that the whole table was
    // cleared.
    std::memset(&copy, 0xA5, sizeof(copy));
    SetDefaultCopy(&copy);
    EXPECT_EQ(5, copy.latencyLevel);
    EXPECT_EQ(1, copy.option292);
    EXPECT_EQ(0, copy.independentRate);
    EXPECT_EQ(1, copy.adjustment1Enabled);
    EXPECT_EQ(1, copy.adjustment2Enabled);
    EXPECT_EQ(1, copy.option320);
    EXPECT_EQ(0, copy.rateTable[0][0]);
    EXPECT_EQ(0, copy.rateTable[kRateTableRows - 1][kRateTableColumns - 1]);
}

// CopyKeptPart carries the rate table and option332 across, but the target's status word (42)
// survives the copy from a source whose status is 1.
TEST(SettingsCopyTest, CopyKeepsTheStatusWordOfTheTarget)
{
    NxSettingsRecord from = DefaultCopy();
    from.rateTable[3][4] = 77;
    from.option332 = 9;
    from.status = 1;
    NxSettingsRecord to = DefaultCopy();
    to.status = 42;
    CopyKeptPart(&to, from);
    EXPECT_EQ(77, to.rateTable[3][4]);
    EXPECT_EQ(9, to.option332);
    EXPECT_EQ(42, to.status);
}

// Each change names one field; whether the rule sees it as a change.
struct ChangeCase {
    const char* what;
    std::function<void(NxSettingsRecord&)> change;
    // True when SettingsCopiesEqual must report the two records as different.
    bool differs;
};

// Read from the table: option280 and both enable flags count only as true or false, so 7 against 1
// is no change. The level, the match word, the level mode and words 320 and 324 count by value.
// The rate table, words 292, 328 and 332 and the status word are never compared.
TEST(SettingsCopyTest, ComparisonRule)
{
    const ChangeCase cases[] = {
        {"latency level", [](NxSettingsRecord& r) { r.latencyLevel = 6; }, true},
        {"match word", [](NxSettingsRecord& r) { r.independentRate = 1; }, true},
        {"match word 1 to 2", [](NxSettingsRecord& r) { r.independentRate = 2; }, true},
        {"level mode", [](NxSettingsRecord& r) { r.levelMode = 1; }, true},
        {"word 320", [](NxSettingsRecord& r) { r.option320 = 2; }, true},
        {"word 324", [](NxSettingsRecord& r) { r.option324 = 1; }, true},
        {"flag 280 cleared", [](NxSettingsRecord& r) { r.option280 = 0; }, true},
        {"flag 280 another true value", [](NxSettingsRecord& r) { r.option280 = 7; }, false},
        {"flag 284 set", [](NxSettingsRecord& r) { r.option284 = 3; }, true},
        {"adjustment 1 while enabled", [](NxSettingsRecord& r) { r.adjustment1 = 4; }, true},
        {"adjustment 2 while enabled", [](NxSettingsRecord& r) { r.adjustment2 = -4; }, true},
        {"enable 300 cleared", [](NxSettingsRecord& r) { r.adjustment1Enabled = 0; }, true},
        {"enable 308 another true value", [](NxSettingsRecord& r) { r.adjustment2Enabled = 5; }, false},
        {"rate table", [](NxSettingsRecord& r) { r.rateTable[0][0] = 1; r.rateTable[9][6] = 2; }, false},
        {"word 292", [](NxSettingsRecord& r) { r.option292 = 0; }, false},
        {"word 328", [](NxSettingsRecord& r) { r.option328 = 1; }, false},
        {"word 332", [](NxSettingsRecord& r) { r.option332 = 1; }, false},
        {"status word", [](NxSettingsRecord& r) { r.status = 3; }, false},
    };
    for (const ChangeCase& c : cases) {
        NxSettingsRecord saved = DefaultCopy();
        saved.option280 = 1;  // a true flag, so that another true value can be tried
        NxSettingsRecord current = saved;
        c.change(current);
        // Both argument orders are checked, so the rule must give the same answer whichever record
        // comes first.
        EXPECT_EQ(!c.differs, SettingsCopiesEqual(current, saved)) << c.what;
        EXPECT_EQ(!c.differs, SettingsCopiesEqual(saved, current)) << c.what << " (reversed)";
    }
}

// With both enable flags 0, the adjustment values may differ freely (3 against -9, 4 against 11)
// and the copies still compare equal.
TEST(SettingsCopyTest, AdjustmentValuesCountOnlyWhileEnabled)
{
    NxSettingsRecord saved = DefaultCopy();
    saved.adjustment1Enabled = 0;
    saved.adjustment1 = 3;
    saved.adjustment2Enabled = 0;
    saved.adjustment2 = 4;
    NxSettingsRecord current = saved;
    current.adjustment1 = -9;
    current.adjustment2 = 11;
    EXPECT_TRUE(SettingsCopiesEqual(current, saved));
}

// PrepareCopyForControls bounds both adjustments at the copy's own level, so at level 0 the values
// 30 and -30 become 2 and -2. It returns the level for the slider and match as true only when
// independentRate is 0.
TEST(SettingsCopyTest, ShowingACopyBoundsItsAdjustmentsAndGivesTheControls)
{
    NxSettingsRecord copy = DefaultCopy();
    copy.latencyLevel = 0;
    copy.adjustment1 = 30;
    copy.adjustment2 = -30;
    copy.independentRate = 1;
    ControlValues values = PrepareCopyForControls(&copy);
    EXPECT_EQ(0, values.level);
    EXPECT_FALSE(values.match);
    EXPECT_EQ(2, copy.adjustment1);
    EXPECT_EQ(-2, copy.adjustment2);

    copy.independentRate = 0;
    copy.latencyLevel = 9;
    EXPECT_TRUE(PrepareCopyForControls(&copy).match);
}

// StoreControlValues clamps the position (12 to 9, -2 to 0) and stores it as the level. It bounds
// adjustment1 at that new level (30 gives 25 at level 8 and 8 at level 4), zeroes the disabled
// adjustment2 and stores independentRate as the opposite of match. In these rows levelMode comes
// out 1 for levels 0 to 4 and 0 for levels 5 to 9.
TEST(SettingsCopyTest, ReadingTheControlsStoresLevelBoundsMatchAndMode)
{
    struct Case {
        int position;
        bool match;
        LONG level, adjustment, independentRate, mode;
    } cases[] = {
        {8, true, 8, 25, 0, 0},  {0, false, 0, 2, 1, 1}, {4, true, 4, 8, 0, 1},
        {5, false, 5, 12, 1, 0}, {12, true, 9, 30, 0, 0}, {-2, true, 0, 2, 0, 1},
    };
    for (const Case& c : cases) {
        NxSettingsRecord copy = DefaultCopy();
        copy.adjustment1 = 30;
        copy.adjustment2Enabled = 0;
        copy.adjustment2 = 30;
        StoreControlValues(&copy, c.position, c.match);
        EXPECT_EQ(c.level, copy.latencyLevel) << "position " << c.position;
        EXPECT_EQ(c.adjustment, copy.adjustment1) << "position " << c.position;
        EXPECT_EQ(0, copy.adjustment2) << "position " << c.position;
        EXPECT_EQ(c.independentRate, copy.independentRate) << "position " << c.position;
        EXPECT_EQ(c.mode, copy.levelMode) << "position " << c.position;
    }
}

}  // namespace

namespace {

// Ticks that were reported come back unchanged; missing end ticks are extrapolated from the mean
// spacing of the first and last reported ticks, (119 - 25) / 7 ≈ 13.43, and rounded: 25 - 13.43 =
// 11.57 gives 12.
TEST(BufferSizeControlTest, TickPositionsFromWhatTheSliderReports)
{
    // Interior ticks 1 to 8 reported at 13.5 px spacing rounded (as a trackbar draws them),
    // the end ticks 0 and 9 kept by the platform.
    const TickSample interior[] = {{1, 25}, {2, 38}, {3, 52}, {4, 65}, {5, 79}, {6, 92}, {7, 106}, {8, 119}};
    LONG x = 0;
    ASSERT_TRUE(TickXFromSamples(interior, 8, 5, &x));
    EXPECT_EQ(79, x);  // a reported tick as reported
    ASSERT_TRUE(TickXFromSamples(interior, 8, 0, &x));
    EXPECT_EQ(12, x);  // one mean spacing (94 / 7 = 13.43) left of tick 1
    ASSERT_TRUE(TickXFromSamples(interior, 8, 9, &x));
    EXPECT_EQ(132, x);  // 25 + 8 * 13.43

    const TickSample all[] = {{0, 10}, {9, 130}};
    ASSERT_TRUE(TickXFromSamples(all, 2, 0, &x));
    EXPECT_EQ(10, x);
    ASSERT_TRUE(TickXFromSamples(all, 2, 9, &x));
    EXPECT_EQ(130, x);

    const TickSample one[] = {{4, 60}};
    // One sample, or none, gives no spacing to extrapolate from, so the call fails instead of
    // producing an x.
    EXPECT_FALSE(TickXFromSamples(one, 1, 5, &x));
    EXPECT_FALSE(TickXFromSamples(nullptr, 0, 5, &x));
}

}  // namespace
