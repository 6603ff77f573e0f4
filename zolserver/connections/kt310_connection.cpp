#include "connections/kt310_connection.h"

#include <cstring>

#include "connections/connected_users.h"
#include "connections/connection_table.h"
#include "platform/codepage.h"

std::mutex g_onlineSerialLock;

void StoreSessionTextImpl(char* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::string_view cut = platform::CutGbk(text, size - 1);
    std::memcpy(field, cut.data(), cut.size());
}

void Kt310Connection::Reset(int k) {
    // The account leaves the registry before the user id that names it is emptied.
    RemoveConnectedUser(csvHistory.userIds, static_cast<std::uint32_t>(k));
    // What may hold the memory of an upload goes first, outside the lock that registrations take.
    Renew(csvTable);
    Renew(csvHistory);
    Renew(rx9History);
    std::lock_guard<std::mutex> hold(g_onlineSerialLock);
    Renew(*this);
}
