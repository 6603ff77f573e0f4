/*
 * Gives the service's global connections two scratch databases filled with empty copies of its
 * tables. The constructor stops at the first step that fails and leaves ok_ false, so ok() is to
 * be checked before use. Clear walks the same two table lists that created the copies. The
 * destructor closes the global connections in its body, before the scratch databases are destroyed
 * as members.
 */
#include "download_db_fixture.h"

#include "core/db_connections.h"
#include "registration_db_fixture.h"

namespace testing_support {

namespace {

// The database is only where the structure is copied from. The copy keeps the bare table name, so
// a name may stand only once in a list, even under two databases.
struct Source {
    const char* database;
    const char* table;
};

constexpr Source kZolTables[] = {
    {"kt090", "user"},         {"kt090", "c_cmts_hist_span"}, {"zol", "firmware"},
    {"zol", "channel_data"},   {"zol", "workorder"},          {"zol", "wrk_user_status"},
    {"zol", "wrk_prj_relate"}, {"zol", "autotest"},           {"zol", "address"},
    {"zol", "autotest_data"},  {"zol", "autotest_item_chan"}, {"zol", "autotest_item_spec"}};
constexpr Source kSiteTables[] = {
    {"site", "workorder"},          {"site", "wrk_user_status"}, {"site", "wrk_prj_relate"},
    {"site", "autotest"},           {"site", "autotest_item"},   {"site", "autotest_item_pm"},
    {"site", "autotest_item_site"}, {"site", "limits"},          {"site", "limit_meas"}};

// Joins one statement per table with ";" between them and none at the end. CREATE TABLE ... LIKE
// takes over columns and indexes but no rows, so the copies start empty.
template <std::size_t N>
std::string Each(const Source (&tables)[N], bool create) {
    std::string sql;
    for (const Source& t : tables) {
        sql += sql.empty() ? "" : ";";
        sql += create
                   ? std::string("CREATE TABLE `") + t.table + "` LIKE `" + t.database + "`.`" + t.table + "`"
                   : std::string("DELETE FROM `") + t.table + "`";
    }
    return sql;
}

std::string LastOf(const std::vector<std::string>& rows) {
    // The marker tells a query without rows from one whose last row is an empty text.
    return rows.empty() ? std::string("<none>") : rows.back();
}

}  // namespace

DownloadDb::DownloadDb() : zol_("zdl"), site_("zds") {
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    if (server == nullptr || !zol_.ok() || !site_.ok()) return;
    if (!zol_.Run(Each(kZolTables, true)) || !site_.Run(Each(kSiteTables, true))) return;
    ok_ = OpenServiceConnections(
        *server, {{&g_dbZol, zol_.name()}, {&g_dbKt090, zol_.name()}, {&g_dbSite, site_.name()}});
}

DownloadDb::~DownloadDb() {
    for (CDatabase* db : {&g_dbZol, &g_dbKt090, &g_dbSite}) db->Close();
}

bool DownloadDb::Clear() const {
    return zol_.Run(Each(kZolTables, false)) && site_.Run(Each(kSiteTables, false));
}

std::string DownloadDb::One(const std::string& sql) const {
    return LastOf(zoltest::QueryColumn(zol_.conn(), sql));
}
std::string DownloadDb::OneSite(const std::string& sql) const {
    return LastOf(zoltest::QueryColumn(site_.conn(), sql));
}

}  // namespace testing_support
