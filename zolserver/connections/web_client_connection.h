// What one Web-client connection keeps besides its slot and socket: the NETPORT command it stages
// for the device on its NETPORT. The types are those the NETPORT command rings carry
// (connections/netport/rings.h).
#pragma once

#include <cstdint>

#include "connections/connection_table.h"

class CNetWork_KP;

// The Web client a command came from: its endpoint and connection number, valid only while the
// number still has the generation it had (IsLiveRequester). A session's end moves the generation
// on only after its socket entry is invalid, and the next client gets the number after that: a
// send that finds the generation unchanged under the socket entry's lock reaches this client.
struct NetportRequester {
    CNetWork_KP* endpoint = nullptr;
    std::int32_t client = 0;
    std::uint32_t generation = 0;
};

enum NetportCommandKind : std::int32_t {
    kindOther = 0,
    kindScreenPrint = 1,
    kindSorTrace = 2,
    kindIdentityQuery = 3,
};

constexpr int kNetportCommandBytes = 1024;
constexpr int kNetportPathBytes = 200;

struct NetportCommand {
    NetportRequester requester;
    char command[kNetportCommandBytes];
    std::int32_t kind;
    char filePath[kNetportPathBytes];
};

// The staged command, whose file path commands 20002 and 20010 set. A new client on the number
// starts without the last one's path.
struct WebClientConnection {
    NetportCommand netportCommandStaging{};

    // Only the session's own thread touches the record.
    void Reset(int) { Renew(*this); }
};
