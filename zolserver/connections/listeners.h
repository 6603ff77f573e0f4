// The four listeners and their accept threads: each accepted connection gets the lowest free
// connection number of its kind, its socket and peer address are filed under that number, and
// its session thread starts.
#pragma once

#include "connections/connection_tables.h"

// The highest connection number of each kind. The service keeps the table sizes; tests make
// them smaller to reach a full table. A value above the table size counts as the table size.
struct ConnectionLimits {
    int webClients = kWebClientCount;
    int netDevices = kNetDeviceCount;
    int kt310Devices = kKt310ConnectionCount;
    int stbDevices = kStbCount;
};
extern ConnectionLimits g_connectionLimits;

struct ListenerTiming {
    int acceptWaitMs = 1000;          // one wait for a connection
    int outOfResourcesPauseMs = 100;  // after an accept that found no descriptor or memory
};
extern ListenerTiming g_listenerTiming;

// The four accept threads; each takes its listener endpoint.
void WebClientAcceptThread(void* listener);
void NetDeviceAcceptThread(void* listener);
void KT310AcceptThread(void* listener);
void StbAcceptThread(void* listener);
