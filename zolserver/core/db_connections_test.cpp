#include "core/db_connections.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/config.h"

namespace {

TEST(DbConnections, StartWithoutHandleOrRow) {
    for (const DbConnection& entry : g_dbConnections) {
        EXPECT_EQ(entry.connection.handle, nullptr) << entry.database;
        EXPECT_EQ(entry.connection.currentRow, nullptr) << entry.database;
    }
}

TEST(FillMySqlConnectInfo, TakesTheAccountAndTheDecimalValueOfThePort) {
    const struct {
        const char* text;
        std::uint32_t port;
    } cases[] = {{"3306", 3306}, {"  3307", 3307}, {"3308x", 3308}, {"+3309", 3309}, {"", 0}, {"x1", 0}};
    std::strcpy(g_cfgDbHost, "127.0.0.1");
    std::strcpy(g_cfgDbUserName, "zol");
    std::strcpy(g_cfgDbPassword, "secret");
    for (const auto& c : cases) {
        std::strcpy(g_cfgPortMySql, c.text);
        FillMySqlConnectInfo();
        EXPECT_EQ(g_mySqlConnectInfo.port, c.port) << '"' << c.text << '"';
    }
    EXPECT_STREQ(g_mySqlConnectInfo.host, "127.0.0.1");
    EXPECT_STREQ(g_mySqlConnectInfo.user, "zol");
    EXPECT_STREQ(g_mySqlConnectInfo.password, "secret");
    EXPECT_EQ(g_mySqlConnectInfo.database, nullptr);
    EXPECT_EQ(g_mySqlConnectInfo.unixSocket, nullptr);
    EXPECT_EQ(g_mySqlConnectInfo.clientFlags, 0u);
}

TEST(FillMySqlConnectInfo, TakesTheTimeLimitsInSeconds) {
    std::strcpy(g_cfgDbConnectTimeout, "7");
    std::strcpy(g_cfgDbReadTimeout, "0600");
    std::strcpy(g_cfgDbWriteTimeout, "3600");
    FillMySqlConnectInfo();
    EXPECT_EQ(g_mySqlConnectInfo.connectTimeout, 7u);
    EXPECT_EQ(g_mySqlConnectInfo.readTimeout, 600u);
    EXPECT_EQ(g_mySqlConnectInfo.writeTimeout, 3600u);
}

}  // namespace
