/*
 * Checks the MariaDB server that the tests run against: its settings, the databases it must hold,
 * and that a scratch database is gone once its object is destroyed. Each test opens its own admin
 * connection and compares values read back as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_mariadb.h"

namespace {

using zoltest::ConnectTestAdmin;
using zoltest::QueryColumn;

struct AdminConnection {
    MYSQL* m = ConnectTestAdmin();
    // A failed ASSERT leaves the test body at once, so the close sits here; the null check covers
    // a failed connect.
    ~AdminConnection() {
        if (m) mysql_close(m);
    }
};

std::string Scalar(MYSQL* m, const std::string& sql) {
    const std::vector<std::string> rows = QueryColumn(m, sql);
    return rows.empty() ? std::string("<none>") : rows.front();
}

TEST(TestDatabaseServer, ListensOnLoopbackWithTheServiceSettings) {
    std::string why;
    ASSERT_NE(zoltest::TestMariaDb(&why), nullptr) << why;
    AdminConnection admin;
    ASSERT_NE(admin.m, nullptr) << "cannot connect to the test MariaDB";
    EXPECT_EQ(Scalar(admin.m, "SELECT @@bind_address"), "127.0.0.1");
    EXPECT_EQ(Scalar(admin.m, "SELECT @@sql_mode"),
              "STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION");
    EXPECT_EQ(Scalar(admin.m, "SELECT @@character_set_server"), "utf8mb3");
    EXPECT_EQ(Scalar(admin.m, "SELECT @@lower_case_table_names"), "0");
}

TEST(TestDatabaseServer, HoldsTheFiveDatabasesOfTheService) {
    AdminConnection admin;
    ASSERT_NE(admin.m, nullptr);
    for (const char* db : {"kt090", "zol", "site", "ds_data", "stb"}) {
        EXPECT_EQ(
            Scalar(admin.m, std::string("SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA "
                                        "WHERE SCHEMA_NAME='") +
                                db + "'"),
            "utf8mb3")
            << db;
    }
}

TEST(TestDatabaseServer, ScratchDatabaseComesAndGoes) {
    // Declared outside the block because the name is needed after the scratch database's
    // destructor has run.
    std::string name;
    {
        zoltest::ScratchDatabase scratch;
        ASSERT_TRUE(scratch.ok());
        name = scratch.name();
        std::string error;
        ASSERT_TRUE(scratch.Run("CREATE TABLE t (a INT); INSERT INTO t VALUES (7)", &error)) << error;
        EXPECT_EQ(Scalar(scratch.conn(), "SELECT a FROM t"), "7");
    }
    // A separate connection, since the scratch one ends with its object.
    AdminConnection admin;
    ASSERT_NE(admin.m, nullptr);
    EXPECT_TRUE(QueryColumn(admin.m, "SHOW DATABASES LIKE '" + name + "'").empty());
}

}  // namespace
