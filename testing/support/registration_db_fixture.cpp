/*
 * Points the service's global database connections at one scratch database for as long as a
 * RegistrationDb lives. The tables must exist before the connections open, and the destructor
 * closes the connections before the scratch member goes.
 */
#include "registration_db_fixture.h"

#include <chrono>

#include "core/db_connections.h"
#include "core/schema_catalogue.h"

namespace testing_support {

bool OpenServiceConnections(const zoltest::MariaDbServer& server,
                            std::initializer_list<std::pair<CDatabase*, std::string>> connections,
                            unsigned readTimeout) {
    InitSchemaCatalogue();
    // The connect information keeps bare pointers into these strings, so they must outlive the
    // call; the next call overwrites them and sets the pointers anew.
    static std::string host, user, password;
    host = server.host;
    user = server.user;
    password = server.password;
    g_mySqlConnectInfo = MySqlConnectInfo{};
    g_mySqlConnectInfo.host = host.c_str();
    g_mySqlConnectInfo.user = user.c_str();
    g_mySqlConnectInfo.password = password.c_str();
    g_mySqlConnectInfo.port = server.port;
    g_mySqlConnectInfo.readTimeout = readTimeout;
    const DbRetryPolicy once{std::chrono::milliseconds(1), 1};
    bool ok = true;
    // After the first failure the rest are not tried; those already open stay open for the caller
    // to close.
    for (const auto& [db, database] : connections)
        ok = ok && OpenDatabaseConnection(*db, database.c_str(), once);
    return ok;
}

RegistrationDb::RegistrationDb() : scratch_("zreg") {
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    if (server == nullptr || !scratch_.ok()) return;
    // LIKE copies columns and indexes but no rows, so each table starts empty.
    if (!scratch_.Run("CREATE TABLE `dev_list` LIKE `zol`.`dev_list`;"
                      "CREATE TABLE `dev_extern` LIKE `zol`.`dev_extern`;"
                      "CREATE TABLE `card_type` LIKE `kt090`.`card_type`")) {
        return;
    }
    const std::string name = scratch_.name();
    ok_ = OpenServiceConnections(
        *server, {{&g_dbZol, name}, {&g_dbKt090, name}, {&g_dbCardType, name}, {&g_dbMountedDevice, name}});
}

RegistrationDb::~RegistrationDb() {
    for (CDatabase* db : {&g_dbZol, &g_dbKt090, &g_dbCardType, &g_dbMountedDevice}) db->Close();
}

std::string RegistrationDb::One(const std::string& sql) const {
    const std::vector<std::string> rows = Column(sql);
    // With several rows the last one counts: "1", "2" gives "2".
    return rows.empty() ? std::string("<none>") : rows.back();
}

}  // namespace testing_support
