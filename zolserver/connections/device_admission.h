// The admission rules of the device ports (KT310 and set-top boxes): how the process's
// descriptors are shared out among the kinds, who yields when room runs short, who outranks whom,
// and how much one peer address may hold. Counts and ages in, a decision out; nothing here
// touches a socket: the device loop (connections/device_loop.h) does what it says.
//
// - Registered set-top boxes may take the descriptors left after a reserve for the other kinds'
//   own tables (the KT310 numbers and the KT310 connections that wait for one, Web clients,
//   platform devices, the service's own files and database connections): however many boxes are
//   held, an instrument and a Web client still get in.
// - A connection that has registered never yields; of those that have not, the one that has
//   waited longest yields, once it has had its first chance (a second).
// - Within that first second a connection is protected only against newcomers that have sent
//   nothing either: a newcomer that has sent its request takes the place (and number) of the
//   oldest connection that has sent nothing; one that has sent nothing waits for a number while
//   there is room to wait, and is turned away when there is none.
#pragma once

#include <chrono>
#include <optional>

namespace device_admission {

using Duration = std::chrono::steady_clock::duration;

enum class Port { kKt310, kStb };

// What the descriptors and the environment give each kind of the device ports.
struct Limits {
    long descriptors = 0;    // the process's open-file limit
    long reserve = 0;        // descriptors boxes never take, before the divisor's cut
    int reserveDivisor = 4;  // the reserve is at most this share of the descriptors
    int shareDivisor = 4;    // one address's share of its port's room
    long kt310Numbers = 0;   // the KT310 numbers given out
    long stbNumbers = 0;     // the set-top-box numbers given out
};

struct Room {
    long reserve = 0;
    // Box connections, registered or not, at most: the descriptors less the reserve.
    long boxes = 0;
    // KT310 connections that wait without a number, at most (the numbers are the table's).
    long kt310Waiting = 0;
    // Unregistered connections that one peer address may hold, per port.
    long kt310Share = 0;
    long boxShare = 0;
};

Room RoomOf(const Limits& limits);

// A kind's connections now.
struct PortState {
    Port port = Port::kStb;
    bool numberFree = true;  // the table has a number to give out
    long waiting = 0;        // connections that wait without a number
    long waitingRoom = 0;    // their most
    // The connections that count against the kind's room (boxes: every box on the loop,
    // registered or not), their most, and how many of them have registered.
    long held = 0;
    long heldRoom = 0;
    long registered = 0;
    long share = 0;  // what one address may hold unregistered
};

// A new connection: whether it has sent anything yet (its classification or registration comes
// with its connect), and how many unregistered connections its address holds on the port.
struct Newcomer {
    bool spoke = false;
    long fromAddress = 0;
};

// What a newcomer needs that is not free.
enum class Need {
    kNothing,  // it comes in (with a number, or waiting for one)
    kPlace,    // a place in its kind's room: any unregistered connection of the kind may yield it
    kNumber,   // a number: only a numbered unregistered connection of the kind may yield it
    kShare,    // nothing can be done: its address holds its share
};
Need NeedOf(const Newcomer& newcomer, const PortState& state);

// The connections that may yield what is needed (unregistered, with no request on the main
// thread, of the kind; numbered ones only when a number is wanted): the age of the one that has
// waited longest, and of the oldest of them that has sent nothing.
struct Candidates {
    std::optional<Duration> oldest;
    std::optional<Duration> oldestSilent;
};

enum class Verdict {
    kAdmit,          // it comes in
    kYieldOldest,    // the oldest candidate is closed, then it comes in
    kYieldSilent,    // the oldest candidate that has sent nothing is closed, then it comes in
    kRefuseShare,    // its address holds its share
    kRefuseNumbers,  // the table's numbers all belong to connections that may not yield
    kRefuseRoom,     // no place to wait for a number (KT310), none of the boxes' room (boxes)
};

// Whether the verdict closes a candidate.
inline bool Yields(Verdict v) { return v == Verdict::kYieldOldest || v == Verdict::kYieldSilent; }

// For a newcomer; `candidates` need only be filled when NeedOf asks for a place or a number.
Verdict Decide(const Newcomer& newcomer, const PortState& state, const Candidates& candidates,
               Duration yieldAfter);

// A connection that waited without a number has sent something: it wants one (the candidates are
// the kind's numbered ones).
Verdict DecideNumber(bool numberFree, const Candidates& numbered, Duration yieldAfter);

// The process has no descriptor left for the next connection, of whichever kind: only a
// candidate past its first second may yield (the newcomer is not known yet); kRefuseRoom: the
// listener rests.
Verdict DecideDescriptor(const Candidates& any, Duration yieldAfter);

}  // namespace device_admission
