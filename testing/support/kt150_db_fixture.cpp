/*
 * Clones the listed zol tables, columns and indexes without rows, into a scratch database and
 * opens g_dbZol on it for the fixture's life.
 */
#include "kt150_db_fixture.h"

#include "core/db_connections.h"
#include "registration_db_fixture.h"

namespace testing_support {

namespace {
constexpr const char* kTables[] = {"autotest_type", "autotest", "autotest_data", "history", "history_data"};
}

Kt150Db::Kt150Db() : db_("zkt") {
    std::string sql;
    for (const char* t : kTables)
        sql += std::string(sql.empty() ? "" : ";") + "CREATE TABLE `" + t + "` LIKE zol.`" + t + "`";
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    // Evaluation stops at the first failure, so the service's connection is opened only once the
    // tables exist.
    ok_ = server != nullptr && db_.ok() && db_.Run(sql) &&
          OpenServiceConnections(*server, {{&g_dbZol, db_.name()}});
}

// This body runs before db_ is destroyed, so the connection closes first.
Kt150Db::~Kt150Db() { g_dbZol.Close(); }

bool Kt150Db::Clear() const {
    for (const char* t : kTables) {
        if (!db_.Run(std::string("DELETE FROM `") + t + "`")) return false;
    }
    return true;
}

std::string Kt150Db::One(const std::string& sql) const {
    const std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? "<none>" : rows.back();
}

}  // namespace testing_support
