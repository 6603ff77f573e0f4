// The sessions of the KT310 listener's connections and of set-top boxes: each resets its
// connection's state at its start and end, hands every read event to its kind's data handler,
// and at the end tells the main thread that the device went offline.
#pragma once

class CNetWork_KP;

struct DeviceSessionTiming {
    int eventWaitMs = 1000;    // one wait for data (the wait returns as soon as it comes)
    int kt310BusyPollMs = 20;  // how often an ending session looks at the busy flag
    int stbBusyPollAfterFailureMs = 10;
    int stbBusyPollAfterCloseMs = 20;
};
extern DeviceSessionTiming g_deviceSessionTiming;

// The received-data handlers: false ends the connection as one that broke the protocol.
bool HandleKT310Data(CNetWork_KP& endpoint);
bool HandleStbData(CNetWork_KP& endpoint);
