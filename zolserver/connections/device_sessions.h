// The sessions of the KT310 listener's connections and of set-top boxes: each resets its
// connection's state at its start and end, hands every read event to its kind's data handler,
// and at the end tells the main thread that the device went offline.
#pragma once

class CNetWork_KP;

// How long a device connection may take to register: the [ServerPort] RegisterTimeOut setting, or
// the environment's limit when that is shorter.
int RegistrationLimitMs();

// The received-data handlers: false ends the connection as one that broke the protocol.
bool HandleKT310Data(CNetWork_KP& endpoint);
bool HandleStbData(CNetWork_KP& endpoint);
