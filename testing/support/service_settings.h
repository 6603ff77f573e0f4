// Points the service's MySQL settings at the test server.
#pragma once

#include "test_mariadb.h"

namespace testing_support {

// Host, port, account and password of the server go into the configuration values.
void UseTestServerSettings(const zoltest::MariaDbServer& server);

}  // namespace testing_support
