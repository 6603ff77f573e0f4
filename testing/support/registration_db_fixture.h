// The service's connections to zol and kt090 opened on a scratch database of the test's own, which
// holds copies of the device tables; the database names the transactions check stay "zol" and
// "kt090", whose tables have the same columns.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "test_mariadb.h"

namespace testing_support {

// Points the service's connect information (g_mySqlConnectInfo) at the test server, with a read
// limit of `readTimeout` seconds (0: none), and opens each connection with its scratch database,
// one try each. False when one does not open.
bool OpenServiceConnections(const zoltest::MariaDbServer& server,
                            std::initializer_list<std::pair<CDatabase*, std::string>> connections,
                            unsigned readTimeout = 0);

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
