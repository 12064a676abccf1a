// The decisions of a thread that finds a critical section taken, rule by
// rule (section_policy.h): given what it saw at each look, whether it looks
// again, takes the section, naps or sleeps; when the spin slot is open; how
// long a spin may last; how long a nap. Pure functions, so no threads and no
// clock: each case is a row of what was seen and what must follow.
#include "section_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using win32_posix::HandCount;
using win32_posix::NapStreak;
using win32_posix::Next;
using win32_posix::SpinEnd;
using win32_posix::SpinLengths;
using win32_posix::SpinRecord;
using win32_posix::SpinSlot;
using win32_posix::Waiter;

const char *nameOf(Next next)
{
    switch (next) {
    case Next::look:
        return "look";
    case Next::take:
        return "take";
    case Next::nap:
        return "nap";
    case Next::sleep:
        return "sleep";
    }
    return "?";
}

// One look: whether the word was free, and the section's count of changes
// of hands.
struct Sighting {
    bool free;
    HandCount hands;
};
constexpr bool kFree = true;
constexpr bool kTaken = false;

// A spin that begins at count 10 with a budget of 8 looks, in which a stay of
// 3 looks or less is quick.
constexpr HandCount kStart = 10;
constexpr std::uint32_t kBudget = 8;
constexpr std::uint32_t kQuickStay = 3;

struct SpinCase {
    const char *name;
    std::vector<Sighting> seen;
    std::vector<Next> expected;  // one per sighting
    SpinEnd end;                 // how the spin ended (acquired: not otherwise)
};

class SpinnerDecides : public ::testing::TestWithParam<SpinCase> {};

TEST_P(SpinnerDecides, AsItsRulesSay)
{
    const SpinCase &row = GetParam();
    Waiter waiter = Waiter::spinner(kStart, kBudget, kQuickStay);
    std::string got;
    std::string expected;
    for (std::size_t i = 0; i < row.seen.size(); ++i) {
        got += std::string(nameOf(waiter.next(row.seen[i].free, row.seen[i].hands))) + " ";
        expected += std::string(nameOf(row.expected[i])) + " ";
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(waiter.spinEnd(), row.end);
}

INSTANTIATE_TEST_SUITE_P(
    Spins, SpinnerDecides,
    ::testing::Values(
        SpinCase{"TakesAWordFreeWithNobodyInBetween",
                 {{kTaken, 10}, {kTaken, 10}, {kFree, 10}},
                 {Next::look, Next::look, Next::take},
                 SpinEnd::acquired},
        // The owner it saw leave came back and left again: taking the word
        // now would collide with it, so the spin waits for a quiet look.
        SpinCase{"LooksAgainAtAWordFreedRightAfterAChangeOfHands",
                 {{kFree, 11}, {kFree, 11}},
                 {Next::look, Next::take},
                 SpinEnd::acquired},
        SpinCase{"NapsWhenTwoChangesOfHandsComeAQuickStayApart",
                 {{kTaken, 11}, {kTaken, 11}, {kTaken, 11}, {kTaken, 12}},
                 {Next::look, Next::look, Next::look, Next::nap},
                 SpinEnd::quickStays},
        // The stay before the first change may have begun long before the
        // spin did, so it says nothing; the one after it is quick here.
        SpinCase{"TimesOnlyTheStaysAfterTheFirstChange",
                 {{kTaken, 10}, {kTaken, 10}, {kTaken, 11}, {kTaken, 12}},
                 {Next::look, Next::look, Next::look, Next::nap},
                 SpinEnd::quickStays},
        SpinCase{
            "WaitsOutAStayLongerThanAQuickOne",
            {{kTaken, 11}, {kTaken, 11}, {kTaken, 11}, {kTaken, 11}, {kTaken, 12}, {kFree, 12}},
            {Next::look, Next::look, Next::look, Next::look, Next::look, Next::take},
            SpinEnd::acquired},
        SpinCase{"SleepsWhenAnOwnerOutstaysTheBudget",
                 {{kTaken, 10},
                  {kTaken, 10},
                  {kTaken, 10},
                  {kTaken, 10},
                  {kTaken, 10},
                  {kTaken, 10},
                  {kTaken, 10},
                  {kTaken, 10}},
                 {Next::look, Next::look, Next::look, Next::look, Next::look, Next::look,
                  Next::look, Next::sleep},
                 SpinEnd::heldThroughout},
        // A spin that ends on a look that saw the word free takes it, as after
        // any other wait; and it does not spin again afterwards.
        SpinCase{"TakesAWordSeenFreeAsItsSpinEnds",
                 {{kTaken, 11}, {kFree, 12}, {kTaken, 13}, {kTaken, 13}},
                 {Next::look, Next::take, Next::sleep, Next::sleep},
                 SpinEnd::quickStays},
        // Thirty-two changes of hands since the spin began: its thread was
        // off its CPU, and its slot may have passed to another spinner.
        SpinCase{"SleepsOnceTheSectionHasChangedHandsTooOftenForASpin",
                 {{kTaken, 10}, {kTaken, kStart + SpinSlot::kMostChanges}},
                 {Next::look, Next::sleep},
                 SpinEnd::lapsed}),
    [](const auto &info) { return std::string(info.param.name); });

// Whatever a spin sees, it never naps or sleeps on a word it saw free: the
// nap would wait on a free section, and the mark before a sleep would mark a
// section that nobody holds, so that no release ever came to wake the
// sleeper. Every sequence of six looks over free or taken words and counts
// that stand still, move by one or jump by thirty-two.
TEST(Waiter, NeverNapsOrSleepsOnAWordItSawFree)
{
    constexpr int kLooks = 6;
    constexpr int kKinds = 6;  // free or taken, times three moves of the count
    const int moves[] = {0, 1, SpinSlot::kMostChanges};
    int sequences = 1;
    for (int i = 0; i < kLooks; ++i)
        sequences *= kKinds;
    for (const bool withSpin : {true, false}) {
        for (int sequence = 0; sequence < sequences; ++sequence) {
            Waiter waiter = withSpin ? Waiter::spinner(kStart, 4, 1) : Waiter::withoutSpin(true);
            HandCount hands = kStart;
            for (int look = 0, code = sequence; look < kLooks; ++look, code /= kKinds) {
                const bool free = code % 2 == 0;
                hands = static_cast<HandCount>(hands + moves[code % kKinds / 2]);
                const Next next = waiter.next(free, hands);
                ASSERT_FALSE(free && (next == Next::nap || next == Next::sleep))
                    << nameOf(next) << " on a free word, sequence " << sequence << ", look " << look
                    << (withSpin ? ", spinning" : ", without a spin");
            }
        }
    }
}

struct WithoutSpinCase {
    const char *name;
    bool quickStays;  // what the section's last spin met
    std::vector<bool> free;
    std::vector<Next> expected;
};

class WaiterWithoutSpinDecides : public ::testing::TestWithParam<WithoutSpinCase> {};

TEST_P(WaiterWithoutSpinDecides, AsTheSectionsLastSpinChose)
{
    const WithoutSpinCase &row = GetParam();
    Waiter waiter = Waiter::withoutSpin(row.quickStays);
    std::string got;
    std::string expected;
    for (std::size_t i = 0; i < row.free.size(); ++i) {
        got += std::string(nameOf(waiter.next(row.free[i], kStart))) + " ";
        expected += std::string(nameOf(row.expected[i])) + " ";
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(waiter.spinning());
}

INSTANTIATE_TEST_SUITE_P(Waits, WaiterWithoutSpinDecides,
                         ::testing::Values(WithoutSpinCase{"NapsOnceThenSleepsAfterQuickStays",
                                                           true,
                                                           {kTaken, kTaken, kTaken},
                                                           {Next::nap, Next::sleep, Next::sleep}},
                                           WithoutSpinCase{"SleepsAtOnceAfterLongStays",
                                                           false,
                                                           {kTaken, kTaken},
                                                           {Next::sleep, Next::sleep}},
                                           WithoutSpinCase{
                                               "TakesAFreeWordBeforeAndAfterItsNap",
                                               true,
                                               {kFree, kTaken, kFree, kTaken},
                                               {Next::take, Next::nap, Next::take, Next::sleep}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct SlotCase {
    const char *name;
    SpinSlot::Value slot;
    HandCount now;
    bool open;
};

class SpinSlotOpens : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SpinSlotOpens, OnlyWhenEmptyOrLapsed)
{
    EXPECT_EQ(SpinSlot::isOpen(GetParam().slot, GetParam().now), GetParam().open);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, SpinSlotOpens,
    ::testing::Values(SlotCase{"Empty", SpinSlot::kEmpty, 7, true},
                      // A slot claimed at count 0 is not the empty one.
                      SlotCase{"ClaimedAtCountZero", SpinSlot::claimedAt(0), 0, false},
                      SlotCase{"ClaimedJustNow", SpinSlot::claimedAt(7), 7, false},
                      SlotCase{"OneChangeShortOfLapsing", SpinSlot::claimedAt(7), 7 + 31, false},
                      SlotCase{"Lapsed", SpinSlot::claimedAt(7), 7 + 32, true},
                      SlotCase{"NotLapsedAcrossTheCountsWrap", SpinSlot::claimedAt(250), 20, false},
                      SlotCase{"LapsedAcrossTheCountsWrap", SpinSlot::claimedAt(250), 26, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Lengths of 100, 200 and 2000 looks: a machine of 100 looks a microsecond.
constexpr SpinLengths kLengths = SpinLengths::forLooksPerMicrosecond(100);

struct BudgetCase {
    const char *name;
    std::uint8_t needed;
    std::uint32_t budget;
};

class SpinBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(SpinBudget, IsTwiceWhatSpinsNeededWithinItsBounds)
{
    const SpinRecord record{GetParam().needed, false};
    EXPECT_EQ(record.budget(kLengths), GetParam().budget);
}

INSTANTIATE_TEST_SUITE_P(Budgets, SpinBudget,
                         ::testing::Values(BudgetCase{"NothingNeededGivesTheShortest", 0, 200},
                                           BudgetCase{"TwiceWhatWasNeeded", 32, 500},
                                           BudgetCase{"AtMostTheLongest", 200, 2000}),
                         [](const auto &info) { return std::string(info.param.name); });

struct RecordCase {
    const char *name;
    SpinRecord before;
    SpinEnd end;
    std::uint32_t looks;
    SpinRecord after;
};

class SpinRecordAfter : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SpinRecordAfter, MovesAnEighthTowardWhatTheSpinNeeded)
{
    const RecordCase &row = GetParam();
    const SpinRecord after = row.before.after(row.end, row.looks, kLengths);
    EXPECT_EQ(after.needed, row.after.needed);
    EXPECT_EQ(after.quickStays, row.after.quickStays);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SpinRecordAfter,
    ::testing::Values(
        // 2000 looks, the longest spin, are 255 in the record's units.
        RecordCase{
            "AnAcquisitionPullsTheAverageUp", {0, true}, SpinEnd::acquired, 2000, {31, false}},
        RecordCase{
            "AnAcquisitionPullsTheAverageDown", {80, false}, SpinEnd::acquired, 0, {70, false}},
        RecordCase{"AHoldThroughoutCountsAsTheWholeBudget",
                   {80, false},
                   SpinEnd::heldThroughout,
                   1000,
                   {85, false}},
        RecordCase{
            "QuickStaysLeaveTheAverageAndSayNap", {80, false}, SpinEnd::quickStays, 7, {80, true}},
        RecordCase{"ALapsedSpinLeavesTheAverageAndSaysSleep",
                   {80, true},
                   SpinEnd::lapsed,
                   7,
                   {80, false}}),
    [](const auto &info) { return std::string(info.param.name); });

// Collisions at given times, in microseconds from a start, and the nap each
// gets.
TEST(NapStreak, DoublesWhileCollisionsComeWithinAMillisecondAndStartsAgainAfter)
{
    using std::chrono::microseconds;
    struct Row {
        long at;
        long nap;
    };
    const Row rows[] = {
        {0, 20},    // the first collision
        {100, 40},  // within a millisecond of the last nap's planned end
        {200, 80},  // and so on, up to 640 microseconds
        {400, 160},  {700, 320}, {1100, 640},
        {1800, 640}, {4000, 20},  // a quiet spell longer than the streak
        {4100, 40},
    };
    NapStreak streak;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Row &row : rows)
        EXPECT_EQ(streak.next(start + microseconds(row.at)), microseconds(row.nap))
            << "collision at " << row.at << " us";
}

}  // namespace
