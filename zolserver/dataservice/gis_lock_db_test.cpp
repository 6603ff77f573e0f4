// The GIS work has a lock of its own: while the GIS source does not answer (a listener that
// accepts the driver's connection and never speaks stands for it), a device's MySQL request is
// served.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "connections/connection_tables.h"
#include "core/config.h"
#include "dataservice/device_request_service.h"
#include "dataservice/gis_oracle.h"
#include "platform/environment.h"
#include "platform/socket.h"
#include "registration_db_fixture.h"

namespace {

constexpr int kConn = 9;

void Set(char* global, std::size_t size, const std::string& value) {
    std::snprintf(global, size, "%s", value.c_str());
}

TEST(GisOracleLock, SilentSourceHoldsUpNoDeviceRequest) {
    testing_support::RegistrationDb db;
    ASSERT_TRUE(db.ok());
    platform::SocketHandle listener = platform::OpenListener("127.0.0.1", 0);
    ASSERT_NE(listener, platform::kInvalidSocket);
    Set(g_cfgOracleOdbcDriver, sizeof g_cfgOracleOdbcDriver, "MariaDB Unicode");
    Set(g_cfgOracleOdbcAttributes, sizeof g_cfgOracleOdbcAttributes,
        "Server=%HOST%;Port=%PORT%;UID=%USER%;PWD=%PASSWORD%");
    Set(g_cfgOracleHost, sizeof g_cfgOracleHost, "127.0.0.1");
    Set(g_cfgOraclePort, sizeof g_cfgOraclePort, std::to_string(platform::GetLocalPort(listener)));
    Set(g_cfgOracleUserName, sizeof g_cfgOracleUserName, "gis");
    Set(g_cfgOraclePassword, sizeof g_cfgOraclePassword, "pw");
    // The login limit covers this driver's TCP connect only, not its wait for the greeting.
    platform::ScopedEnvironment quick([](platform::Environment& e) { e.gisSource.loginLimitSeconds = 5; });

    std::promise<bool> connected;
    std::future<bool> outcome = connected.get_future();
    // Joined on every path, also when a check below ends the test early.
    std::jthread gis([&connected] { connected.set_value(ConnectGisOracle()); });
    // The driver's connection arrives and waits for a greeting that never comes.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the GIS connect never reached its source";
    platform::SocketHandle silent = platform::AcceptConnection(listener, nullptr);
    ASSERT_NE(silent, platform::kInvalidSocket);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    g_kt310Connections.Reset(kConn);
    KT310SessionInfo& s = g_kt310Connections.At(kConn).sessions;
    StoreSessionText(s.serialNumber, "1234567800000099");
    StoreSessionText(s.deviceType, "slm-56780099");
    StoreSessionText(s.softwareVersion, "V1.0");
    StoreSessionText(s.peerIp, "10.0.0.5");
    std::future<TxnResult> request =
        std::async(std::launch::async, [] { return ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn); });
    // A lock shared with the GIS work would keep the request until the source goes away.
    const bool answered = request.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the device request waited for the GIS connect";
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The source goes away without a word: the connect fails, and the request (if it still waited)
    // goes on.
    platform::CloseSocket(silent);
    EXPECT_FALSE(outcome.get());
    gis.join();
    EXPECT_EQ(request.get(), TxnResult::kDone);
    EXPECT_EQ(db.One("SELECT status FROM dev_list WHERE sz_sn='1234567800000099'"), "1");
    g_kt310Connections.Reset(kConn);
    platform::CloseSocket(listener);
}

}  // namespace
