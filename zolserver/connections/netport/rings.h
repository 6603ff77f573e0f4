// The Web clients' commands for NETPORT devices on their way: the kind of each command and the
// command rings that the Web clients' sessions fill and each NETPORT's command thread empties.
#pragma once

#include <atomic>
#include <cstdint>

#include "connections/netport/links.h"
#include "connections/web_client_connection.h"

class CNetWork_KP;

constexpr int kNetportRingEntries = 100;

// The kind of a command line (system code page, with or without its CR LF); `code` is the parsed
// command's code, 0 for a line that did not parse.
NetportCommandKind ClassifyNetportCommand(std::uint32_t code, const char* line);

// From any thread; the ring's lock keeps each sender's commands in the order it appended them.
// False when the NETPORT is outside 1 to 999 or its ring is full (the entry is then dropped with a
// log line).
bool AppendNetportCommand(int netport, const NetportCommand& command);
// The oldest entry, moved out and cleared in the ring; false when the ring is empty.
bool TakeNetportCommand(int netport, NetportCommand& command);
// A look at the oldest entry without taking it.
bool PeekNetportCommand(int netport, NetportRequester& requester);
// Takes the oldest entry and drops it.
void DropNetportCommand(int netport);
bool NetportCommandRingEmpty(int netport);
// Blocks until the ring holds an entry or `stop` is set (then false). The thread looks at nothing
// while it waits: an idle NETPORT costs no CPU.
bool WaitForNetportCommand(int netport, const std::atomic<std::uint8_t>& stop);
// Wakes the wait of the NETPORT (after its stop flag was set).
void WakeNetportRings(int netport);
// The NETPORT's ring empty, all its entries cleared.
void EmptyNetportRings(int netport);
int NetportCommandCount(int netport);

// Whether the requester's connection is the one that sent the command. It holds while the lock
// held over the look is held: g_netportRequesterLock for what is set under it, the client's socket
// entry lock for a send (ConnectionSocketTable::SendIf).
bool IsLiveRequester(const NetportRequester& requester);
// The requester of the Web client's own session (its connection number and generation now).
NetportRequester CurrentRequester(CNetWork_KP* endpoint, std::int32_t client);
