/*
 * Copies the test server's address and account into the service's global configuration buffers,
 * the port as decimal text.
 */
#include "service_settings.h"

#include <cstring>
#include <string>

#include "core/config.h"

namespace testing_support {

namespace {

template <std::size_t N>
void SetText(char (&target)[N], const std::string& value) {
    // Zero-filled first and cut to N - 1 bytes, the text stays NUL-terminated.
    std::memset(target, 0, N);
    std::strncpy(target, value.c_str(), N - 1);
}

}  // namespace

void UseTestServerSettings(const zoltest::MariaDbServer& server) {
    SetText(g_cfgDbHost, server.host);
    SetText(g_cfgPortMySql, std::to_string(server.port));
    SetText(g_cfgDbUserName, server.user);
    SetText(g_cfgDbPassword, server.password);
}

}  // namespace testing_support
