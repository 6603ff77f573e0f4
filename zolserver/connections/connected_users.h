// The user accounts logged in on KT310-listener connections: which connection holds each account,
// so that one account is not used on two devices at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sync.h"

struct ConnectedUsers {
    std::vector<std::u16string> names;
    std::vector<std::uint32_t> connections;
};
// Parallel lists in the order of registration; under g_connectedUserLock.
extern ConnectedUsers g_connectedUsers;
extern platform::CriticalSection g_connectedUserLock;

// 1 when the first entry of `name` belongs to a connection other than `connection`, else 0.
int IsUserOnOtherConnection(const std::u16string& name, std::uint32_t connection);
void AddConnectedUser(const std::u16string& name, std::uint32_t connection);
// Removes the entries of `connection` (whatever name they carry): a connection removes only its
// own registrations, never the account's holder on another connection.
void RemoveConnectedUser(const std::u16string& name, std::uint32_t connection);
