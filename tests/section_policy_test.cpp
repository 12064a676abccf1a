// The decisions of a thread that finds a critical section taken, rule by
// rule (section_policy.h): given what it saw at each look, whether it looks
// again, takes the section, naps or sleeps; and how long each nap lasts.
// Pure functions, so no threads and no clock: each case is a row of what was
// seen and what must follow. Last, what the spin's calibration makes of
// clocks that cannot time a short run.
#include "section_policy.h"
#include "spin_calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using win32_posix::HandCount;
using win32_posix::NapStreak;
using win32_posix::Next;
using win32_posix::Patience;
using win32_posix::SpinLengths;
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
    case Next::claim:
        return "claim";
    }
    return "?";
}

// One look: whether the word was free, and the section's count of changes
// of hands; whether another waiter's claim stood; and, where not negative,
// how long since the waiter's first nap or sleep began, told just before it.
struct Sighting {
    bool free;
    HandCount hands;
    bool claimed = false;
    long waitedUs = -1;
};
constexpr bool kFree = true;
constexpr bool kTaken = false;

// A spin that begins at count 10 with a budget of 8 looks, in which a stay of
// 3 looks or less is quick, and which leaves a claimed free section to its
// claimer for 2 looks.
constexpr HandCount kStart = 10;
constexpr SpinLengths kLengths{3, 8, 2};
// The count at which the section has passed the waiter by as often as its
// patience allows.
constexpr auto kPatienceSpent = static_cast<HandCount>(kStart + Patience::kMostPasses);
constexpr bool kClaimed = true;

// n looks at the section held, its count standing at hands.
std::vector<Sighting> heldAt(HandCount hands, std::size_t n)
{
    return std::vector<Sighting>(n, Sighting{kTaken, hands});
}

// A spin that finds nothing to act on: it looks, and sleeps at its budget's
// last look.
std::vector<Next> spinsOutItsBudget()
{
    std::vector<Next> next(kLengths.budget - 1, Next::look);
    next.push_back(Next::sleep);
    return next;
}

template <typename T>
std::vector<T> concat(std::vector<T> first, const std::vector<T> &second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct WaiterCase {
    const char *name;
    std::vector<Sighting> seen;
    std::vector<Next> expected;  // one per sighting
};

class WaiterDecides : public ::testing::TestWithParam<WaiterCase> {};

// Each claim the waiter asks for is granted, as by a lock where no other
// claim stands.
TEST_P(WaiterDecides, AsItsRulesSay)
{
    const WaiterCase &row = GetParam();
    Waiter waiter(kStart, kLengths);
    std::string got;
    std::string expected;
    for (std::size_t i = 0; i < row.seen.size(); ++i) {
        const Sighting &seen = row.seen[i];
        if (seen.waitedUs >= 0)
            waiter.waited(std::chrono::microseconds(seen.waitedUs));
        const Next next = waiter.next(seen.free, seen.hands, seen.claimed);
        if (next == Next::claim)
            waiter.claimed(seen.hands);
        got += std::string(nameOf(next)) + " ";
        expected += std::string(nameOf(row.expected[i])) + " ";
    }
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaiterDecides,
    ::testing::Values(
        WaiterCase{"TakesAWordItSeesFree",
                   {{kTaken, 10}, {kTaken, 10}, {kFree, 10}},
                   {Next::look, Next::look, Next::take}},
        WaiterCase{"TakesAWordFreedJustAfterAChangeOfHands",
                   {{kTaken, 10}, {kFree, 11}},
                   {Next::look, Next::take}},
        WaiterCase{"NapsWhenTwoQuickStaysComeInARow",
                   {{kTaken, 11}, {kTaken, 11}, {kTaken, 12}, {kTaken, 12}, {kTaken, 13}},
                   {Next::look, Next::look, Next::look, Next::look, Next::nap}},
        // One quick stay is only a waiter with two others ahead of it.
        WaiterCase{"SpinsOnWhenAQuickStayIsFollowedByALongerOne",
                   {{kTaken, 11},
                    {kTaken, 12},
                    {kTaken, 12},
                    {kTaken, 12},
                    {kTaken, 12},
                    {kTaken, 13},
                    {kTaken, 14},
                    {kFree, 14}},
                   {Next::look, Next::look, Next::look, Next::look, Next::look, Next::look,
                    Next::look, Next::take}},
        // The stay before the first change may have begun long before the
        // spin did, so it says nothing; the two after it are quick here.
        WaiterCase{"TimesOnlyTheStaysAfterTheFirstChange",
                   {{kTaken, 10}, {kTaken, 10}, {kTaken, 11}, {kTaken, 12}, {kTaken, 13}},
                   {Next::look, Next::look, Next::look, Next::look, Next::nap}},
        WaiterCase{
            "WaitsOutStaysLongerThanAQuickOne",
            {{kTaken, 11}, {kTaken, 11}, {kTaken, 11}, {kTaken, 11}, {kTaken, 12}, {kFree, 12}},
            {Next::look, Next::look, Next::look, Next::look, Next::look, Next::take}},
        WaiterCase{"SleepsWhenAnOwnerOutstaysTheBudget", heldAt(10, kLengths.budget),
                   spinsOutItsBudget()},
        // Long stays keep the spin going only as far as its budget.
        WaiterCase{"SleepsWhenChangesOfHandsOutlastTheBudget",
                   concat(heldAt(11, kLengths.budget / 2), heldAt(12, kLengths.budget / 2)),
                   spinsOutItsBudget()},
        // After its nap a thread takes the section if it is free and sleeps
        // if not; it neither spins nor naps again in the same enter.
        WaiterCase{
            "AfterANapTakesOrSleepsAndNeverSpinsAgain",
            {{kTaken, 11}, {kTaken, 12}, {kTaken, 13}, {kTaken, 13}, {kFree, 13}, {kTaken, 14}},
            {Next::look, Next::look, Next::nap, Next::sleep, Next::take, Next::sleep}},
        WaiterCase{"AfterASleepTakesOrSleepsAgain",
                   concat(heldAt(10, kLengths.budget), {{kTaken, 11}, {kTaken, 12}, {kFree, 12}}),
                   concat(spinsOutItsBudget(), {Next::sleep, Next::sleep, Next::take})},
        // The bound on being passed over: once the section has changed hands
        // to others as often as its patience allows, the waiter claims it,
        // and then spins, never napping, until it takes it.
        WaiterCase{"ClaimsOnceItsPatienceIsSpentAndThenSpinsWithoutNapping",
                   {{kTaken, kPatienceSpent},
                    {kTaken, kPatienceSpent},
                    {kTaken, kPatienceSpent + 1},
                    {kTaken, kPatienceSpent + 2},
                    {kFree, kPatienceSpent + 2}},
                   {Next::claim, Next::look, Next::look, Next::look, Next::take}},
        WaiterCase{"ClaimsAfterASleepThatLastedTheLongestWait",
                   concat(heldAt(10, kLengths.budget),
                          {{kTaken, 11, false, 150}, {kTaken, 12, false, 200}, {kFree, 12}}),
                   concat(spinsOutItsBudget(), {Next::sleep, Next::claim, Next::take})},
        // A claimant whose owner outstays the budget sleeps, as any waiter
        // would; its claim is withdrawn before it does.
        WaiterCase{"AClaimantSleepsOnceAnOwnerOutstaysTheBudget",
                   concat({{kTaken, kPatienceSpent}}, heldAt(kPatienceSpent, kLengths.budget)),
                   concat({Next::claim}, spinsOutItsBudget())},
        WaiterCase{"ClaimsNothingWhileAnotherClaimStands",
                   {{kTaken, kPatienceSpent, kClaimed},
                    {kTaken, kPatienceSpent, kClaimed},
                    {kTaken, kPatienceSpent}},
                   {Next::look, Next::look, Next::claim}},
        // What holds the others back: a free section that another waiter has
        // claimed is left to it for the hold-back, then taken, so that a
        // claimer that is not running holds nobody back for longer.
        WaiterCase{"LeavesAClaimedFreeSectionToItsClaimerForTheHoldBackOnly",
                   {{kFree, 10, kClaimed}, {kFree, 10, kClaimed}, {kFree, 10, kClaimed}},
                   {Next::look, Next::look, Next::take}},
        WaiterCase{"TakesAFreeSectionAtOnceOnceItsClaimIsGone",
                   {{kFree, 10, kClaimed}, {kFree, 11}},
                   {Next::look, Next::take}},
        // The barger that a claim held back takes its turn at napping, so
        // that the crowd's naps go round; a thread back from a sleep has had
        // its one spin, and sleeps instead.
        WaiterCase{"NapsAtItsNextCollisionAfterLeavingTheSectionToAClaimer",
                   {{kFree, 10, kClaimed}, {kTaken, 11}, {kFree, 11}},
                   {Next::look, Next::nap, Next::take}},
        WaiterCase{"AfterASleepLeavesTheSectionToAClaimerAndSleepsAgain",
                   concat(heldAt(10, kLengths.budget), {{kFree, 11, kClaimed}, {kTaken, 12}}),
                   concat(spinsOutItsBudget(), {Next::look, Next::sleep})},
        WaiterCase{"HoldsBackAfterASleepTooRatherThanSleepOnAFreeWord",
                   concat(heldAt(10, kLengths.budget),
                          {{kFree, 11, kClaimed}, {kFree, 11, kClaimed}, {kFree, 11, kClaimed}}),
                   concat(spinsOutItsBudget(), {Next::look, Next::look, Next::take})}),
    [](const auto &info) { return std::string(info.param.name); });

// The two ways a thread leaves its spin: a spinner takes the section
// unmarked, and anyone else marks it for the sleepers still registered, so
// the thread must know which it is when it takes.
TEST(Waiter, IsSpinningUntilItNapsOrSleeps)
{
    Waiter napper(kStart, kLengths);
    EXPECT_EQ(napper.next(kTaken, 11), Next::look);
    EXPECT_EQ(napper.next(kTaken, 12), Next::look);
    EXPECT_TRUE(napper.spinning());
    EXPECT_EQ(napper.next(kTaken, 13), Next::nap);
    EXPECT_FALSE(napper.spinning());

    Waiter sleeper(kStart, SpinLengths{3, 1});
    EXPECT_EQ(sleeper.next(kTaken, 10), Next::sleep);
    EXPECT_FALSE(sleeper.spinning());
}

// A thread that took the section over a claim withdraws it, since the
// claimer let it stand free for the whole hold-back; one that took it after
// the claim was gone has nothing to withdraw.
TEST(Waiter, OverridesOnlyAClaimItHeldBackForInVain)
{
    Waiter overriding(kStart, kLengths);
    for (std::uint32_t look = 0; look < kLengths.holdBack; ++look)
        ASSERT_EQ(overriding.next(kFree, kStart, kClaimed), Next::look);
    EXPECT_EQ(overriding.next(kFree, kStart, kClaimed), Next::take);
    EXPECT_TRUE(overriding.overridesClaim());

    Waiter later(kStart, kLengths);
    EXPECT_EQ(later.next(kFree, kStart, kClaimed), Next::look);
    EXPECT_EQ(later.next(kFree, kStart), Next::take);
    EXPECT_FALSE(later.overridesClaim());
}

// Only a thread that has neither napped nor slept takes the section
// unmarked: one back from a sleep may hold the release's wake, and must mark
// the word for the sleepers still registered even when it took the section
// by its claim.
TEST(Waiter, AClaimantBackFromASleepIsNoLongerSpinning)
{
    Waiter waiter(kStart, kLengths);
    for (std::uint32_t look = 0; look < kLengths.budget; ++look)
        waiter.next(kTaken, kStart);
    waiter.waited(Patience::kLongestWait);
    ASSERT_EQ(waiter.next(kTaken, kStart), Next::claim);
    waiter.claimed(kStart);
    EXPECT_TRUE(waiter.claimant());
    EXPECT_FALSE(waiter.spinning());

    Waiter early(kStart, kLengths);
    ASSERT_EQ(early.next(kTaken, kPatienceSpent), Next::claim);
    early.claimed(kPatienceSpent);
    EXPECT_TRUE(early.spinning());
}

// How many changes of hands, seen at the looks or hidden by a nap or a
// sleep, and how long a wait, spend a waiter's patience.
TEST(Patience, IsSpentBySixteenPassesOrTwoHundredMicrosecondsOfWaiting)
{
    struct Row {
        const char *what;
        std::vector<HandCount> hands;  // the counts seen, from kStart
        long waitedUs;                 // then told, where not negative
        bool spent;
    };
    const Row rows[] = {
        {"fifteen passes one by one",
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
         -1,
         false},
        {"sixteen passes one by one",
         {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26},
         -1,
         true},
        {"sixteen passes across a sleep", {11, 20, 26}, -1, true},
        {"a count that stands still", {10, 10, 10, 10}, -1, false},
        {"passes that wrap the count", {250, 4}, -1, true},
        {"a short wait", {11}, 199, false},
        {"the longest wait", {11}, 200, true},
    };
    for (const Row &row : rows) {
        Patience patience(kStart);
        for (const HandCount hands : row.hands)
            patience.saw(hands);
        if (row.waitedUs >= 0)
            patience.waited(std::chrono::microseconds(row.waitedUs));
        EXPECT_EQ(patience.exhausted(), row.spent) << row.what;
    }
}

// Whatever a waiter has seen, it never naps or sleeps on a word it sees
// free: the nap would wait on a free section, and the mark before a sleep
// would mark a section that nobody holds, so that no release ever came to
// wake the sleeper. Every sequence of six looks over free or taken words and
// counts that stand still or move by one.
TEST(Waiter, NeverNapsOrSleepsOnAWordItSeesFree)
{
    constexpr int kLooks = 6;
    for (int sequence = 0; sequence < 1 << (2 * kLooks); ++sequence) {
        Waiter waiter(kStart, SpinLengths{1, 3});
        HandCount hands = kStart;
        for (int look = 0, code = sequence; look < kLooks; ++look, code >>= 2) {
            const bool free = (code & 1) != 0;
            hands = static_cast<HandCount>(hands + (code >> 1 & 1));
            const Next next = waiter.next(free, hands);
            ASSERT_FALSE(free && (next == Next::nap || next == Next::sleep))
                << nameOf(next) << " on a free word, sequence " << sequence << ", look " << look;
        }
    }
}

// The same with claims: every sequence of six looks over free or taken
// words, counts that stand still or jump past the waiter's patience, and
// another waiter's claim standing or not, each claim the waiter asks for
// granted.
TEST(Waiter, NeverNapsOrSleepsOnAWordItSeesFreeWhateverTheClaims)
{
    constexpr int kLooks = 6;
    for (int sequence = 0; sequence < 1 << (3 * kLooks); ++sequence) {
        Waiter waiter(kStart, SpinLengths{1, 3, 1});
        HandCount hands = kStart;
        for (int look = 0, code = sequence; look < kLooks; ++look, code >>= 3) {
            const bool free = (code & 1) != 0;
            const bool claimed = (code & 4) != 0;
            if ((code & 2) != 0)
                hands = static_cast<HandCount>(hands + Patience::kMostPasses);
            const Next next = waiter.next(free, hands, claimed);
            if (next == Next::claim)
                waiter.claimed(hands);
            ASSERT_FALSE(free && (next == Next::nap || next == Next::sleep))
                << nameOf(next) << " on a free word, sequence " << sequence << ", look " << look;
        }
    }
}

// Collisions at given times, in microseconds from a start, and the nap each
// gets.
TEST(NapStreak, DoublesWhileCollisionsComeWithinTheStreakAndStartsAgainAfter)
{
    using std::chrono::microseconds;
    struct Row {
        long at;
        long nap;
    };
    const Row rows[] = {
        {0, 20},    // the first collision
        {100, 40},  // within the streak of the last nap's planned end
        {200, 80},  // and so on, up to 1024 microseconds
        {400, 160},   {700, 320},   {1100, 640},
        {1800, 1024}, {3000, 1024}, {7000, 20},  // a quiet spell longer than the streak
        {7100, 40},
    };
    NapStreak streak;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Row &row : rows)
        EXPECT_EQ(streak.next(start + microseconds(row.at)), microseconds(row.nap))
            << "collision at " << row.at << " us";
}

// A streak is measured from the planned end of the last nap: a thread that
// naps 1024 microseconds and collides again 3.5 ms after that nap began has
// been back for less than the streak, so it is still in the crowd. Timed
// from the collisions instead, every row below after the first would start
// again from the first nap.
TEST(NapStreak, CountsFromThePlannedEndOfTheLastNapNotFromTheCollision)
{
    using std::chrono::microseconds;
    struct Row {
        long at;
        long nap;
    };
    const Row rows[] = {
        {0, 20},                      // ends at 20
        {2570, 40},                   // 2550 after that end, 2570 after the collision
        {5160, 80},    {7790, 160},   // each 2550 after the last nap's end
        {10500, 320},  {13370, 640},  // ends at 14010
        {16560, 1024},                // ends at 17584
        {20134, 1024},                // 2550 after that end, 3574 after the collision
        {23758, 20},                  // more than a whole streak after the end at 21158
    };
    NapStreak streak;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Row &row : rows)
        EXPECT_EQ(streak.next(start + microseconds(row.at)), microseconds(row.nap))
            << "collision at " << row.at << " us";
}

// A spin's budget is twenty microseconds of looks on the machine it runs
// on, whatever a look costs there: long enough to wait out a stay of ten
// microseconds, short beside a scheduler slice.
TEST(SpinLengths, GiveABudgetOfTwentyMicrosecondsOfLooks)
{
    for (const std::uint32_t looksPerMicrosecond : {1u, 3u, 40u, 250u, 10000u}) {
        EXPECT_EQ(SpinLengths::forLooksPerMicrosecond(looksPerMicrosecond).budget,
                  20 * looksPerMicrosecond)
            << looksPerMicrosecond << " looks a microsecond";
    }
}

// A clock that ticks every 4 ms, as a jiffies clock source does, reads a
// short run of looks as no time at all; and a clock that does not move
// reads every run so. Neither may make a look worth less than half what the
// fine clock finds, which would make every spin's budget longer, nor take long
// to measure: a few milliseconds natively, and under an emulator that runs
// it tens of times slower still well below a second.
std::int64_t fourMillisecondTicksNs()
{
    constexpr std::int64_t kTick = 4'000'000;
    return win32_posix::SpinClock::monotonicNs() / kTick * kTick;
}

std::int64_t standingStillNs()
{
    return 1'000'000'000;
}

TEST(SpinCalibration, GivesNoLongerASpinOnAClockThatCannotTimeAShortRun)
{
    using win32_posix::SpinClock;
    // The fine clock's figure to compare with comes from runs as long as the
    // coarse clock's, a millisecond or more (told that it ticks every 10 us,
    // the measurement times runs of a hundred ticks), and from the best of a
    // few tries: runs of a few microseconds come out slow under an emulator
    // or on a busy host, which would make a right coarse figure look too high.
    const SpinClock fineOverMilliseconds{SpinClock::monotonicNs, 10'000};
    std::uint32_t fine = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fine = std::max(fine, win32_posix::measureLooksPerMicrosecond(fineOverMilliseconds));
    }
    struct Row {
        const char *clock;
        SpinClock spinClock;
    };
    const Row rows[] = {
        {"4 ms ticks, told", {fourMillisecondTicksNs, 4'000'000}},
        {"4 ms ticks, said to be 1 ns", {fourMillisecondTicksNs, 1}},
        {"standing still", {standingStillNs, 1}},
    };
    for (const Row &row : rows) {
        const std::int64_t start = SpinClock::monotonicNs();
        const std::uint32_t looks = win32_posix::measureLooksPerMicrosecond(row.spinClock);
        const std::int64_t tookNs = SpinClock::monotonicNs() - start;
        EXPECT_LE(looks, win32_posix::kMostLooksPerMicrosecond) << row.clock;
        EXPECT_GE(looks, 1u) << row.clock;
        if (row.spinClock.resolutionNs > 1) {
            EXPECT_LE(looks, 2 * fine) << row.clock << ": the fine clock found " << fine;
        }
        EXPECT_LT(tookNs, 1'000'000'000) << row.clock;
    }
}

}  // namespace
