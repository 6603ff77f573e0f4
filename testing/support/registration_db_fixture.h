// The service's connections to zol and kt090 opened on a scratch database of the test's own, which
// holds copies of the device tables; the database names the transactions check stay "zol" and
// "kt090", whose tables have the same columns.
#pragma once

#include <string>
#include <vector>

#include "test_mariadb.h"

namespace testing_support {

class RegistrationDb {
public:
    RegistrationDb();
    ~RegistrationDb();
    bool ok() const { return ok_; }
    std::vector<std::string> Column(const std::string& sql) const {
        return zoltest::QueryColumn(scratch_.conn(), sql);
    }
    std::string One(const std::string& sql) const;
    bool Run(const std::string& sql) const { return scratch_.Run(sql); }

private:
    zoltest::ScratchDatabase scratch_;
    bool ok_ = false;
};

}  // namespace testing_support
