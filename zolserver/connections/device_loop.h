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
// - Who comes in, who waits for a number, who yields to whom and who is turned away is the
//   admission rules' (connections/device_admission.h): room by kind, so that held boxes never
//   keep out an instrument; a registered connection never yields; one that has sent its request
//   outranks one that has sent nothing; a share per peer address. The refusals and yields of a
//   flood cost a line a second.
// - A connection that finds its table's numbers taken waits without one until it sends
//   something, while there is room to wait.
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
