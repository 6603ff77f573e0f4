// The device loop: one thread with one epoll that accepts the connections of the KT310 and
// set-top-box listeners and serves, without a thread of their own, every set-top box and every
// KT310 connection until it has registered. A connection that waits on its peer costs its socket
// and its record, nothing more: its deadlines (registration, an alarm block's receive) are
// timers of the loop, and what other threads do for it (the main thread's answers, the end of a
// request) reaches the loop through its wake.
//
// - A connection's request on the main thread stops the loop reading it, so TCP holds back what
//   the peer sends next; the loop reads on once the request is served.
// - A registered KT310 connection gets a thread of its own (connections/device_sessions.h): its
//   uploads wait on the main thread step by step.
// - When room runs short (a table's numbers, the descriptors unregistered connections may take,
//   the process's descriptors), the connection that has waited longest without registering and
//   has no request on the main thread is closed, with its log line, to let a new one in: no
//   number of silent peers can keep out a device that registers promptly. A connection that
//   finds its table full waits without a number until it sends something.
// - Each peer address may hold a share of the unregistered room, as a second guard.
#pragma once

#include "connections/net_endpoint.h"

// Hands the bound listener endpoint of a KT310 (kind 3) or set-top-box (kind 4) listener to the
// device loop, which owns it from then on (the loop's thread starts with the first). False when
// the loop could not take it: the caller still owns the endpoint.
bool ServeOnDeviceLoop(CNetWork_KP* listener);

// Whether the main thread's queue holds half its room or more: the device loop's connections
// then wait in TCP before their next request, and the other half stays for the connections that
// have threads of their own, which cannot wait without holding one.
bool MainThreadQueueHigh();

// The connections of a device listener's kind (KT310Session or StbSession) that have not
// registered yet, numbered or not (for tests and benchmarks).
int UnregisteredConnections(NetEndpointKind kind);
