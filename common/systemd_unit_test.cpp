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
        EXPECT_FALSE(BuildServiceUnit("Pontrel", path, "PONTREL_SERVICE", unit));
        EXPECT_EQ(unit, "");
    }
}

TEST(SystemdUnit, TheUnitRunsTheProgramAsANotifyServiceWithItsMarker) {
    std::string unit;
    ASSERT_TRUE(BuildServiceUnit("Pontrel", "/opt/$x/Pontrel", "PONTREL_SERVICE", unit));
    EXPECT_EQ(unit,
              "[Unit]\n"
              "Description=Pontrel\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"/opt/$$x/Pontrel\"\n"
              "Environment=PONTREL_SERVICE=1\n"
              "Restart=no\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace common
