// The four listeners and their accept threads: each accepted connection gets the lowest free
// connection number of its kind, its socket and peer address are filed under that number, and
// its session thread starts.
#pragma once

// The waits and the highest connection numbers are the environment's (platform/environment.h).

// The four accept threads; each takes its listener endpoint.
void WebClientAcceptThread(void* listener);
void NetDeviceAcceptThread(void* listener);
void KT310AcceptThread(void* listener);
void StbAcceptThread(void* listener);

#include <string>

#include "connections/net_endpoint.h"

// What an unregistered connection of the KT310 or set-top-box listener holds of its peer
// address's share (the accept admitted it): the session takes it over and lets it go once the
// device has registered, or when the connection ends.
class PeerAdmission {
public:
    PeerAdmission(NetEndpointKind kind, const std::string& peer);
    ~PeerAdmission() { Release(); }
    PeerAdmission(const PeerAdmission&) = delete;
    PeerAdmission& operator=(const PeerAdmission&) = delete;

    void Release();

private:
    NetEndpointKind kind_;
    std::string peer_;
    bool held_ = true;
};

// The unregistered connections of a device listener's kind now (for tests and benchmarks).
int UnregisteredConnections(NetEndpointKind kind);
