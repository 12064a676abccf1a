// The decisions of a thread that finds a critical section taken, rule by
// rule (section_policy.h): given what it saw at each look, whether it looks
// again, takes the section, naps or sleeps; and how long each nap lasts.
// Pure functions, so no threads and no clock: each case is a row of what was
// seen and what must follow.
#include "section_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using win32_posix::HandCount;
using win32_posix::NapStreak;
using win32_posix::Next;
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
constexpr SpinLengths kLengths{3, 8};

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

TEST_P(WaiterDecides, AsItsRulesSay)
{
    const WaiterCase &row = GetParam();
    Waiter waiter(kStart, kLengths);
    std::string got;
    std::string expected;
    for (std::size_t i = 0; i < row.seen.size(); ++i) {
        got += std::string(nameOf(waiter.next(row.seen[i].free, row.seen[i].hands))) + " ";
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
        WaiterCase{"NapsWhenTwoChangesOfHandsComeAQuickStayApart",
                   {{kTaken, 11}, {kTaken, 11}, {kTaken, 11}, {kTaken, 12}},
                   {Next::look, Next::look, Next::look, Next::nap}},
        // The stay before the first change may have begun long before the
        // spin did, so it says nothing; the one after it is quick here.
        WaiterCase{"TimesOnlyTheStaysAfterTheFirstChange",
                   {{kTaken, 10}, {kTaken, 10}, {kTaken, 11}, {kTaken, 12}},
                   {Next::look, Next::look, Next::look, Next::nap}},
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
        WaiterCase{"AfterANapTakesOrSleepsAndNeverSpinsAgain",
                   {{kTaken, 11}, {kTaken, 12}, {kTaken, 12}, {kFree, 12}, {kTaken, 13}},
                   {Next::look, Next::nap, Next::sleep, Next::take, Next::sleep}},
        WaiterCase{"AfterASleepTakesOrSleepsAgain",
                   concat(heldAt(10, kLengths.budget), {{kTaken, 11}, {kTaken, 12}, {kFree, 12}}),
                   concat(spinsOutItsBudget(), {Next::sleep, Next::sleep, Next::take})}),
    [](const auto &info) { return std::string(info.param.name); });

// The two ways a thread leaves its spin: a spinner takes the section
// unmarked, and anyone else marks it for the sleepers still registered, so
// the thread must know which it is when it takes.
TEST(Waiter, IsSpinningUntilItNapsOrSleeps)
{
    Waiter napper(kStart, kLengths);
    EXPECT_EQ(napper.next(kTaken, 11), Next::look);
    EXPECT_TRUE(napper.spinning());
    EXPECT_EQ(napper.next(kTaken, 12), Next::nap);
    EXPECT_FALSE(napper.spinning());

    Waiter sleeper(kStart, SpinLengths{3, 1});
    EXPECT_EQ(sleeper.next(kTaken, 10), Next::sleep);
    EXPECT_FALSE(sleeper.spinning());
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

// A streak is measured from the planned end of the last nap: a thread that
// naps 640 microseconds and collides again 1.5 ms after that nap began has
// been back for less than a millisecond, so it is still in the crowd. Timed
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
        {0, 20},                   // ends at 20
        {1010, 40},                // 990 after that end, 1010 after the collision
        {2040, 80},  {3110, 160},  // each 990 after the last nap's end
        {4260, 320}, {5570, 640},  // ends at 6210
        {7200, 640},               // 990 after that end, 1630 after the collision
        {8840, 20},                // a whole streak after the end at 7840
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

}  // namespace
