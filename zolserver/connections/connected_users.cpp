/*
 * Tracks which connection holds each account in two parallel vectors, where one index is one
 * registration. Lookup goes by name, ignoring ASCII case, while removal goes by connection number
 * alone. Each call holds the lock from start to end, so the vectors never differ in length for
 * another caller.
 */
#include "connections/connected_users.h"

#include "history/csv_cell_text.h"

platform::CriticalSection g_connectedUserLock;

int IsUserOnOtherConnection(const std::u16string& name, std::uint32_t connection) {
    platform::CriticalSectionLock hold(g_connectedUserLock);
    for (std::size_t i = 0; i < g_connectedUsers.names.size(); ++i) {
        if (EqualsIgnoreAsciiCase(g_connectedUsers.names[i], name)) {
            // The first match decides: with Wang on 3 and then wang on 4, asking for 4 gives 1.
            return g_connectedUsers.connections[i] == connection ? 0 : 1;
        }
    }
    return 0;
}

void AddConnectedUser(const std::u16string& name, std::uint32_t connection) {
    platform::CriticalSectionLock hold(g_connectedUserLock);
    g_connectedUsers.names.push_back(name);
    g_connectedUsers.connections.push_back(connection);
}

void RemoveConnectedUser(const std::u16string&, std::uint32_t connection) {
    platform::CriticalSectionLock hold(g_connectedUserLock);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < g_connectedUsers.names.size(); ++i) {
        if (g_connectedUsers.connections[i] == connection) continue;
        // Skips moving a string onto itself, which would leave its value unspecified.
        if (kept != i) {
            g_connectedUsers.names[kept] = std::move(g_connectedUsers.names[i]);
            g_connectedUsers.connections[kept] = g_connectedUsers.connections[i];
        }
        ++kept;
    }
    g_connectedUsers.names.resize(kept);
    g_connectedUsers.connections.resize(kept);
}
