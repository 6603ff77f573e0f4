// The admission rules of the device ports as a table: counts and ages in, a decision out.
#include "connections/device_admission.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace {

using namespace device_admission;
using std::chrono::milliseconds;

// The bound is inclusive: a candidate aged 1000 ms yields to a silent newcomer and one aged 999 ms
// does not, as two box cases below show.
constexpr auto kYieldAfter = milliseconds(1000);

// Braces fill the structs by position: the limits as descriptors, reserve, reserve divisor, share
// divisor, KT310 numbers and box numbers; the room as reserve, boxes, KT310 waiting, KT310 share
// and box share. For 20,000 descriptors the reserve is min(5120, 20000 / 4) = 5000, which leaves
// 15,000 for boxes and 15000 / 4 = 3750 for one address. Reordering the fields of either struct
// would silently shift these values.
TEST(DeviceAdmission, TheDescriptorsAreSharedOutByKind) {
    const struct {
        const char* name;
        Limits limits;
        Room room;
    } cases[] = {
        {"the unit's limit", {1048576, 5120, 4, 4, 1000, 5000000}, {5120, 1043456, 250, 250, 260864}},
        {"a limit of 20,000: the reserve is a quarter",
         {20000, 5120, 4, 4, 1000, 5000000},
         {5000, 15000, 250, 250, 3750}},
        {"a limit of 1,200", {1200, 5120, 4, 4, 1000, 5000000}, {300, 900, 250, 250, 225}},
        {"tables of two numbers: one waits, one per address",
         {20000, 5120, 4, 4, 2, 2},
         {5000, 15000, 1, 1, 1}},
        {"no descriptors", {0, 5120, 4, 4, 1000, 5000000}, {0, 0, 250, 250, 1}},
        {"a divisor of zero counts as one", {1000, 5120, 0, 0, 1000, 5000000}, {1000, 0, 250, 1000, 1}},
    };
    // Shares and the waiting room never fall below one: with two numbers, 2 / 4 is 0 and becomes
    // 1. With both divisors 0 counted as 1, the reserve takes all 1000 descriptors and the KT310
    // share is all 1000 numbers, while the waiting room stays 250 because its divisor is fixed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Room room = RoomOf(c.limits);
        EXPECT_EQ(room.reserve, c.room.reserve);
        EXPECT_EQ(room.boxes, c.room.boxes);
        EXPECT_EQ(room.kt310Waiting, c.room.kt310Waiting);
        EXPECT_EQ(room.kt310Share, c.room.kt310Share);
        EXPECT_EQ(room.boxShare, c.room.boxShare);
    }
}

// A box port of 10 places and a KT310 port of full numbers with 3 places to wait.
PortState Boxes(long held, long registered, bool numberFree = true) {
    PortState s;
    s.port = Port::kStb;
    s.numberFree = numberFree;
    s.held = held;
    s.heldRoom = 10;
    // The waiting count stays 0 here, so a silent box without a number runs short of a place only
    // when held reaches heldRoom.
    s.waitingRoom = 10;
    // The decisions do not read this count; a room full of registered boxes shows in the cases as
    // having no candidate that may yield.
    s.registered = registered;
    s.share = 4;
    return s;
}

PortState Kt310(bool numberFree, long waiting) {
    PortState s;
    s.port = Port::kKt310;
    s.numberFree = numberFree;
    s.waiting = waiting;
    s.waitingRoom = 3;
    // Held connections never make a KT310 place short, just as in the device loop: the numbers and
    // the waiting room bound this kind.
    s.heldRoom = LONG_MAX;
    s.share = 4;
    return s;
}

// A negative age becomes an absent candidate, which is not the same as an age of 0 ms: a silent
// candidate that new still yields to a newcomer that has spoken.
std::optional<Duration> Ms(int ms) {
    return ms < 0 ? std::nullopt : std::optional<Duration>(milliseconds(ms));
}

TEST(DeviceAdmission, WhoComesInWhoYieldsAndWhoIsTurnedAway) {
    const struct {
        const char* name;
        PortState state;
        bool spoke;
        long fromAddress;
        int oldestMs;  // -1: none may yield
        int oldestSilentMs;
        Need need;
        Verdict verdict;
    } cases[] = {
        {"a place and a number", Boxes(3, 2), false, 0, -1, -1, Need::kNothing, Verdict::kAdmit},
        {"its address holds its share", Boxes(3, 2), true, 4, 2000, 2000, Need::kShare,
         Verdict::kRefuseShare},
        {"one below the share", Boxes(3, 2), false, 3, -1, -1, Need::kNothing, Verdict::kAdmit},
        {"boxes: the room full of registered boxes", Boxes(10, 10), true, 0, -1, -1, Need::kPlace,
         Verdict::kRefuseRoom},
        {"boxes: the oldest past its first second yields to anyone", Boxes(10, 2), false, 0, 1500, 1500,
         Need::kPlace, Verdict::kYieldOldest},
        {"boxes: a second is a first chance had", Boxes(10, 2), false, 0, 1000, 1000, Need::kPlace,
         Verdict::kYieldOldest},
        {"boxes: all young, the one that sent its registration outranks a silent one", Boxes(10, 2), true, 0,
         300, 300, Need::kPlace, Verdict::kYieldSilent},
        {"boxes: all young, a silent newcomer is turned away", Boxes(10, 2), false, 0, 999, 999, Need::kPlace,
         Verdict::kRefuseRoom},
        {"boxes: all young and none silent: refused", Boxes(10, 2), true, 0, -1, -1, Need::kPlace,
         Verdict::kRefuseRoom},
        {"boxes: over the room counts as full", Boxes(12, 2), false, 0, 1500, -1, Need::kPlace,
         Verdict::kYieldOldest},
        {"KT310: numbers taken, a silent one waits for one", Kt310(false, 2), false, 0, -1, -1,
         Need::kNothing, Verdict::kAdmit},
        {"KT310: numbers taken and no place to wait: a silent one is turned away", Kt310(false, 3), false, 0,
         400, 400, Need::kPlace, Verdict::kRefuseRoom},
        {"KT310: ... unless one has had its first second", Kt310(false, 3), false, 0, 1200, 400, Need::kPlace,
         Verdict::kYieldOldest},
        {"KT310: one that sent its request takes the number of the oldest silent one", Kt310(false, 0), true,
         0, 200, 200, Need::kNumber, Verdict::kYieldSilent},
        {"KT310: the oldest past its first second goes first, silent or not", Kt310(false, 0), true, 0, 1200,
         400, Need::kNumber, Verdict::kYieldOldest},
        {"KT310: every number registered, served or spoken for within its first second", Kt310(false, 0),
         true, 0, -1, -1, Need::kNumber, Verdict::kRefuseNumbers},
        {"KT310: a free number; those waiting take no place of it", Kt310(true, 3), true, 0, -1, -1,
         Need::kNothing, Verdict::kAdmit},
        {"boxes: numbers taken, a place left: a silent one waits", Boxes(5, 2, false), false, 0, -1, -1,
         Need::kNothing, Verdict::kAdmit},
        {"boxes: numbers taken, one that sent needs a number", Boxes(5, 2, false), true, 0, -1, 100,
         Need::kNumber, Verdict::kYieldSilent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Newcomer newcomer{c.spoke, c.fromAddress};
        // NeedOf is checked by itself because the device loop calls it first, to know which
        // candidates to look for, before Decide works the need out again.
        EXPECT_EQ(NeedOf(newcomer, c.state), c.need);
        // Decide looks at the oldest candidate before the silent one: for a newcomer that has
        // spoken, ages 1200 and 400 give kYieldOldest, while 200 and 200 fall through to
        // kYieldSilent.
        EXPECT_EQ(Decide(newcomer, c.state, Candidates{Ms(c.oldestMs), Ms(c.oldestSilentMs)}, kYieldAfter),
                  c.verdict);
    }
}

TEST(DeviceAdmission, AWaitingConnectionThatSendsAndTheProcessOutOfDescriptors) {
    const struct {
        const char* name;
        bool numberFree;
        int oldestMs;
        int oldestSilentMs;
        Verdict number;
        Verdict descriptor;
    } cases[] = {
        {"a free number", true, -1, -1, Verdict::kAdmit, Verdict::kRefuseRoom},
        {"the oldest past its first second", false, 1000, 1000, Verdict::kYieldOldest, Verdict::kYieldOldest},
        {"only young silent ones: it has sent, the newcomer of a full process is not known", false, 10, 10,
         Verdict::kYieldSilent, Verdict::kRefuseRoom},
        {"none may yield", false, -1, -1, Verdict::kRefuseNumbers, Verdict::kRefuseRoom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Candidates candidates{Ms(c.oldestMs), Ms(c.oldestSilentMs)};
        // DecideNumber treats the asking connection as one that has spoken and DecideDescriptor
        // treats it as silent, so the same candidates aged 10 ms give up a number but not a
        // descriptor.
        EXPECT_EQ(DecideNumber(c.numberFree, candidates, kYieldAfter), c.number);
        if (!c.numberFree) {
            EXPECT_EQ(DecideDescriptor(candidates, kYieldAfter), c.descriptor);
        }
    }
}

}  // namespace
