#include "common/systemd_unit.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(SystemdUnit, ExecStartQuotesAndEscapesTheProgramPath) {
    struct Case {
        std::string path;
        std::string quoted;
    };
    const Case cases[] = {
        {"/opt/relay/Pontrel", "\"/opt/relay/Pontrel\""},
        {"/opt/my relay/Pontrel", "\"/opt/my relay/Pontrel\""},
        {"/opt/100%/Pontrel", "\"/opt/100%%/Pontrel\""},
        {"/opt/$HOME/${USER}/Pontrel", "\"/opt/$$HOME/$${USER}/Pontrel\""},
        {"/opt/a\"b\\c/Pontrel", "\"/opt/a\\\"b\\\\c/Pontrel\""},
        {"/opt/\xE4\xB8\xAD/Pontrel", "\"/opt/\xE4\xB8\xAD/Pontrel\""},
    };
    for (const Case& c : cases) {
        std::string quoted;
        ASSERT_TRUE(QuoteExecStart(c.path, quoted)) << c.path;
        EXPECT_EQ(quoted, c.quoted);
    }
}

TEST(SystemdUnit, APathThatNoQuotingMakesSafeIsRefused) {
    const std::string refused[] = {
        "",
        "/opt/a\nExecStartPre=/bin/evil",
        "/opt/a\r/Pontrel",
        "/opt/a\tb/Pontrel",
        std::string("/opt/a\0b", 8),
        "/opt/a\x7F/Pontrel",
    };
    for (const std::string& path : refused) {
        std::string quoted = "left over";
        EXPECT_FALSE(QuoteExecStart(path, quoted)) << path;
        EXPECT_EQ(quoted, "");
        std::string unit = "left over";
        EXPECT_FALSE(BuildServiceUnit(PontrelUnitOptions(), path, unit));
        EXPECT_EQ(unit, "");
    }
    // A unit runs a program by its absolute path.
    std::string unit = "left over";
    EXPECT_FALSE(BuildServiceUnit(PontrelUnitOptions(), "Pontrel", unit));
    EXPECT_EQ(unit, "");
}

TEST(SystemdUnit, APathSettingDoublesOnlyThePercentSign) {
    std::string quoted;
    ASSERT_TRUE(QuotePathSetting("/opt/$x 100%/a\"b\\c/", quoted));
    EXPECT_EQ(quoted, "\"/opt/$x 100%%/a\\\"b\\\\c/\"");
    EXPECT_FALSE(QuotePathSetting("/opt/a\n/", quoted));
}

// The relay writes nothing, so its whole file system stays read-only.
TEST(SystemdUnit, TheRelayUnitRunsTheProgramAsAHardenedNotifyService) {
    std::string unit;
    ASSERT_TRUE(BuildServiceUnit(PontrelUnitOptions(), "/opt/$x/Pontrel", unit));
    EXPECT_EQ(unit,
              "[Unit]\n"
              "Description=Pontrel\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"/opt/$$x/Pontrel\"\n"
              "Environment=PONTREL_SERVICE=1\n"
              "Restart=on-failure\n"
              "RestartSec=5s\n"
              "TasksMax=infinity\n"
              "LimitNOFILE=1048576\n"
              "NoNewPrivileges=yes\n"
              "ProtectSystem=strict\n"
              "ProtectHome=read-only\n"
              "PrivateTmp=yes\n"
              "PrivateDevices=yes\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelLogs=yes\n"
              "ProtectControlGroups=yes\n"
              "RestrictSUIDSGID=yes\n"
              "RestrictRealtime=yes\n"
              "LockPersonality=yes\n"
              "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

// ZolServer waits for MySQL at start without limit and writes its log and ini beside itself.
TEST(SystemdUnit, TheServiceUnitWaitsForMySqlAndMayWriteOnlyItsProgramDirectory) {
    std::string unit;
    ASSERT_TRUE(BuildServiceUnit(ZolServerUnitOptions(), "/opt/zol 100%/ZolServer", unit));
    const char* lines[] = {
        "\nAfter=network-online.target mariadb.service mysql.service\n",
        "\nExecStart=\"/opt/zol 100%%/ZolServer\"\n",
        "\nEnvironment=ZOLSERVER_SERVICE_MANAGER=1\n",
        "\nTimeoutStartSec=infinity\n",
        "\n# listen backlog (65535 asked). Neither the unit nor the package sets the kernel's.\n"
        "TasksMax=infinity\nLimitNOFILE=1048576\n",
        "\nProtectSystem=strict\n",
        "\nReadWritePaths=\"/opt/zol 100%%/\"\n",
        "\nCapabilityBoundingSet=CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE\n",
        "\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n",
    };
    for (const char* line : lines) EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
}

}  // namespace
}  // namespace common
