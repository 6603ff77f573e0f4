// The service's zol connection opened on a scratch database of the test's own that holds copies
// of the tables of the KT150 requests (autotest_type, autotest, autotest_data, history,
// history_data). The name the transactions check stays "zol", whose tables have the same columns.
#pragma once

#include <string>
#include <vector>

#include "test_mariadb.h"

namespace testing_support {

class Kt150Db {
public:
    Kt150Db();
    ~Kt150Db();
    bool ok() const { return ok_; }
    // Empties every table.
    bool Clear() const;
    bool Run(const std::string& sql) const { return db_.Run(sql); }
    std::vector<std::string> Rows(const std::string& sql) const {
        return zoltest::QueryColumn(db_.conn(), sql);
    }
    // The first column of the last row, "<none>" without a row.
    std::string One(const std::string& sql) const;

private:
    zoltest::ScratchDatabase db_;
    bool ok_ = false;
};

}  // namespace testing_support
