// The watch connection (endpoint kind 9): a command connection that the service keeps open to a
// peer. What the peer sends runs in the connection's own command interpreter, which answers on
// it; a connection that closes, fails or sends a command that fails is made again every second
// for as long as the watch is not stopped. Nothing in the service starts one.
//
// The watch's thread owns its endpoint and deletes it when it ends: at the stop, or at once, with
// its log line, when no interpreter can be attached (no text handler factory is installed). Only
// in the first case does the endpoint live until the stop.
#pragma once

#include "platform/sync.h"

// The most bytes one receive of a watch connection takes.
constexpr int kWatchReceiveBytes = 1024;

// What whoever starts a watch keeps of it, shared with the watch's thread.
class RemoteDeviceWatchStop {
public:
    // Ends the watch whatever it waits for, and returns once its thread has closed the connection
    // and deleted the endpoint, the thread's last use of anything.
    void Stop();

    // The thread's side.
    bool ok() const { return stop_.ok(); }
    bool Requested() const { return stop_.IsSet(); }
    // True when the stop came within `timeoutMs`.
    bool Wait(int timeoutMs) const { return stop_.Wait(timeoutMs); }
    int Descriptor() const { return stop_.Descriptor(); }
    void Ended() { ended_.Set(); }

private:
    platform::PollableEvent stop_;
    platform::Event ended_{true, false};
};

void RemoteDeviceWatchThread(void* endpoint);
