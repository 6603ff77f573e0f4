/*
 * Builds three scratch databases, copies table definitions into two of them and points the
 * service's global connections at all three. The fixture's own statements go over the scratch
 * databases' administrator connections, so they work whatever the service's connections point at.
 * Reopen and ReopenThrough change only the service's side.
 */
#include "upload_db_fixture.h"

#include "core/db_connections.h"
#include "registration_db_fixture.h"

namespace testing_support {

namespace {

constexpr const char* kZolTables[] = {
    "open_upload",           "gishistory",           "gishistdata_310_chtest_d", "history",
    "histdata_310_head",     "histdata_310_chscan",  "histdata_310_chscan_rst",  "histdata_310_chtest_a",
    "histdata_310_chtest_d", "histdata_310_tilt",    "histdata_310_tilt_rst",    "histdata_310_spec",
    "histdata_310_cons",     "histdata_310_cm_info", "histdata_310_cm_down",     "histdata_310_cm_up",
    "histdata_310_cm_conf",  "histdata_310_equ",     "histdata_310_frgd",        "autotest",
    "autotest_data",         "autotest_item_spec",   "wrk_prj_relate",           "wrk_user_status"};
constexpr const char* kSiteTables[] = {"open_upload",          "history",
                                       "histdata_head",        "histdata_site",
                                       "histdata_site_common", "histdata_site_faildata",
                                       "histdata_site_wave",   "histdata_pm",
                                       "wrk_prj_relate",       "wrk_user_status"};

// Joins one statement per table with ';' for RunSql. The table created or emptied is named without
// a database, so it lies in the connection's default one, the scratch copy; `database` names only
// the source of the definition.
template <std::size_t N>
std::string Each(const char* database, const char* const (&tables)[N], bool create) {
    std::string sql;
    for (const char* t : tables) {
        sql += sql.empty() ? "" : ";";
        // LIKE copies columns and indexes but no rows, so the copies start empty.
        sql += create ? std::string("CREATE TABLE `") + t + "` LIKE `" + database + "`.`" + t + "`"
                      : std::string("DELETE FROM `") + t + "`";
    }
    return sql;
}

}  // namespace

UploadDb::UploadDb() : zol_("zug"), site_("zur"), ds_("zuc") {
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    // Any early return leaves ok_ false, which a test must check before using the fixture.
    if (server == nullptr || !zol_.ok() || !site_.ok() || !ds_.ok()) return;
    if (!zol_.Run(Each("zol", kZolTables, true)) || !site_.Run(Each("site", kSiteTables, true))) return;
    ok_ = Reopen();
}

bool UploadDb::Reopen() const {
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    return server != nullptr &&
           OpenServiceConnections(
               *server, {{&g_dbZol, zol_.name()}, {&g_dbSite, site_.name()}, {&g_dbDsData, ds_.name()}});
}

bool UploadDb::ReopenThrough(unsigned port, unsigned readTimeout) const {
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    if (server == nullptr) return false;
    zoltest::MariaDbServer proxied = *server;
    // A numeric address forces TCP: for "localhost" a MySQL client on Unix takes the local socket
    // and ignores the port.
    proxied.host = "127.0.0.1";
    proxied.port = port;
    return OpenServiceConnections(
        proxied, {{&g_dbZol, zol_.name()}, {&g_dbSite, site_.name()}, {&g_dbDsData, ds_.name()}},
        readTimeout);
}

UploadDb::~UploadDb() {
    // This body runs before the members are destroyed, so the service's connections are closed
    // before the scratch databases are dropped.
    for (CDatabase* db : {&g_dbZol, &g_dbSite, &g_dbDsData}) db->Close();
}

bool UploadDb::Clear() const {
    if (!zol_.Run(Each("zol", kZolTables, false)) || !site_.Run(Each("site", kSiteTables, false)))
        return false;
    // The names are read from the database because the monthly tables are not known beforehand.
    for (const std::string& table : zoltest::QueryColumn(ds_.conn(), "SHOW TABLES")) {
        if (!ds_.Run("DROP TABLE `" + table + "`")) return false;
    }
    return true;
}

std::vector<std::string> UploadDb::Rows(const zoltest::ScratchDatabase& db, const std::string& sql) {
    std::vector<std::string> rows;
    // The error text comes back as a row, so a comparison in a test fails and shows the reason
    // instead of an empty list.
    if (mysql_query(db.conn(), sql.c_str()) != 0)
        return {"<error: " + std::string(mysql_error(db.conn())) + ">"};
    MYSQL_RES* result = mysql_store_result(db.conn());
    if (result == nullptr) return rows;
    const unsigned columns = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        std::string line;
        for (unsigned i = 0; i < columns; ++i) {
            if (i > 0) line += '\t';
            line += row[i] == nullptr ? "NULL" : row[i];
        }
        rows.push_back(line);
    }
    mysql_free_result(result);
    return rows;
}

}  // namespace testing_support
