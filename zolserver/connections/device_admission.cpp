#include "connections/device_admission.h"

#include <algorithm>

namespace device_admission {

namespace {

// KT310 connections that wait for a number: a quarter of the numbers, at least one. They wait
// only while numbers are short, each until it sends or yields.
constexpr long kKt310WaitingDivisor = 4;

}  // namespace

Room RoomOf(const Limits& limits) {
    Room room;
    const long descriptors = std::max(0L, limits.descriptors);
    room.reserve = std::min(std::max(0L, limits.reserve), descriptors / std::max(1, limits.reserveDivisor));
    room.boxes = descriptors - room.reserve;
    const long kt310Numbers = std::max(0L, limits.kt310Numbers);
    room.kt310Waiting = std::max(1L, kt310Numbers / kKt310WaitingDivisor);
    const long divisor = std::max(1, limits.shareDivisor);
    room.kt310Share = std::max(1L, kt310Numbers / divisor);
    room.boxShare = std::max(1L, std::min(std::max(0L, limits.stbNumbers), room.boxes) / divisor);
    return room;
}

Need NeedOf(const Newcomer& newcomer, const PortState& state) {
    if (newcomer.fromAddress >= state.share) return Need::kShare;
    const bool placeShort = state.held >= state.heldRoom;
    if (state.numberFree) return placeShort ? Need::kPlace : Need::kNothing;
    // One that has sent its request needs a number now; one that has sent nothing may wait for one.
    if (newcomer.spoke) return Need::kNumber;
    return placeShort || state.waiting >= state.waitingRoom ? Need::kPlace : Need::kNothing;
}

namespace {

// Who yields to a newcomer that wants a place or a number, or what it is told.
Verdict Yielding(bool spoke, const Candidates& candidates, Duration yieldAfter, Verdict refusal) {
    if (candidates.oldest && *candidates.oldest >= yieldAfter) return Verdict::kYieldOldest;
    // Within the first second only one that has sent nothing yields, and only to one that has sent.
    if (spoke && candidates.oldestSilent) return Verdict::kYieldSilent;
    return refusal;
}

}  // namespace

Verdict Decide(const Newcomer& newcomer, const PortState& state, const Candidates& candidates,
               Duration yieldAfter) {
    switch (NeedOf(newcomer, state)) {
        case Need::kNothing:
            return Verdict::kAdmit;
        case Need::kShare:
            return Verdict::kRefuseShare;
        case Need::kNumber:
            return Yielding(newcomer.spoke, candidates, yieldAfter, Verdict::kRefuseNumbers);
        case Need::kPlace:
            break;
    }
    return Yielding(newcomer.spoke, candidates, yieldAfter, Verdict::kRefuseRoom);
}

Verdict DecideNumber(bool numberFree, const Candidates& numbered, Duration yieldAfter) {
    if (numberFree) return Verdict::kAdmit;
    return Yielding(true, numbered, yieldAfter, Verdict::kRefuseNumbers);
}

Verdict DecideDescriptor(const Candidates& any, Duration yieldAfter) {
    return Yielding(false, any, yieldAfter, Verdict::kRefuseRoom);
}

}  // namespace device_admission
