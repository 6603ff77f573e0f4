// The service's connections to zol, site and ds_data opened on scratch databases of the test's
// own, with copies of the tables of the CSV, GIS and RX9 history uploads (and the work orders and
// projects they read); the ds_data copy starts empty, as the monthly C-CMTS tables are created on
// demand. The names the transactions check stay "zol" and "site", whose tables have the same
// columns.
#pragma once

#include <string>
#include <vector>

#include "test_mariadb.h"

namespace testing_support {

class UploadDb {
public:
    UploadDb();
    ~UploadDb();
    bool ok() const { return ok_; }
    // Empties every copied table and drops the monthly tables.
    bool Clear() const;
    // Points the connections at the copies again: a failed statement's reconnect selects the
    // service's own database names.
    bool Reopen() const;
    // The same through a loopback port in front of the test server (a proxy's), for the
    // connections and their reconnects, with a read limit of `readTimeout` seconds (0: none).
    bool ReopenThrough(unsigned port, unsigned readTimeout = 0) const;
    bool RunZol(const std::string& sql) const { return zol_.Run(sql); }
    bool RunSite(const std::string& sql) const { return site_.Run(sql); }
    bool RunDs(const std::string& sql) const { return ds_.Run(sql); }
    // The first column of every row, tab-joined columns when `sql` selects several.
    std::vector<std::string> Zol(const std::string& sql) const { return Rows(zol_, sql); }
    std::vector<std::string> Site(const std::string& sql) const { return Rows(site_, sql); }
    std::vector<std::string> Ds(const std::string& sql) const { return Rows(ds_, sql); }
    const std::string& dsName() const { return ds_.name(); }

private:
    static std::vector<std::string> Rows(const zoltest::ScratchDatabase& db, const std::string& sql);

    zoltest::ScratchDatabase zol_;
    zoltest::ScratchDatabase site_;
    zoltest::ScratchDatabase ds_;
    bool ok_ = false;
};

// Points the service's connections at `db`'s copies again when it goes, whatever a case pointed
// them at meanwhile (a proxy that is gone by then).
class ConnectionsReopened {
public:
    explicit ConnectionsReopened(const UploadDb& db) : db_(db) {}
    ~ConnectionsReopened() { db_.Reopen(); }
    ConnectionsReopened(const ConnectionsReopened&) = delete;
    ConnectionsReopened& operator=(const ConnectionsReopened&) = delete;

private:
    const UploadDb& db_;
};

}  // namespace testing_support
