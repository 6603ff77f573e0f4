// The service's connections to zol, kt090 and site opened on scratch databases of the test's own:
// one holds copies of the zol and kt090 tables of the downloads (user, c_cmts_hist_span, firmware,
// channel_data, the work orders and the KT310 projects), the other copies of the site tables of
// the RX9 work orders and projects. The names the transactions check stay "zol", "kt090" and
// "site", whose tables have the same columns.
#pragma once

#include <string>
#include <vector>

#include "test_mariadb.h"

namespace testing_support {

class DownloadDb {
public:
    DownloadDb();
    ~DownloadDb();
    bool ok() const { return ok_; }
    // Empties every table of both copies.
    bool Clear() const;
    // Statements on the zol/kt090 copy, and on the site copy.
    bool Run(const std::string& sql) const { return zol_.Run(sql); }
    bool RunSite(const std::string& sql) const { return site_.Run(sql); }
    std::string One(const std::string& sql) const;
    std::string OneSite(const std::string& sql) const;

private:
    zoltest::ScratchDatabase zol_;
    zoltest::ScratchDatabase site_;
    bool ok_ = false;
};

}  // namespace testing_support
