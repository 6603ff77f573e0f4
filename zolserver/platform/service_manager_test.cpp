/*
 * Exercises the unit-file and dispatcher halves of the service manager interface without a real
 * systemd. The unit tests compare generated text and create and delete a unit in a temporary
 * directory chosen through the environment. The dispatcher tests set the marker variable in their
 * own process and run tiny service mains, checking that registration works during a dispatch and
 * is refused outside one. Scoped guards hold the environment changes, since those are shared by
 * the whole process.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "scoped_global.h"
#include "temp_dir.h"

namespace platform {
namespace {

std::string ExecStartOf(const std::string& unit) {
    std::size_t at = unit.find("ExecStart=");
    if (at == std::string::npos) return "";
    std::size_t end = unit.find('\n', at);
    // Skips the 10 characters of "ExecStart=": for `ExecStart="/a"` at offset 0 the newline is at
    // 14, so 4 characters from offset 10 are returned, quotes included. Without a newline the
    // count is huge and substr stops at the end of the text.
    return unit.substr(at + 10, end - at - 10);
}

TEST(ServiceManagerTest, UnitQuotesAndEscapesTheProgramPath) {
    struct Case {
        std::string path;
        std::string execStart;
    };
    const Case cases[] = {
        {"/opt/zol/ZolServer", "\"/opt/zol/ZolServer\""},
        {"/opt/my zol/ZolServer", "\"/opt/my zol/ZolServer\""},
        {"/opt/100%/Zol", "\"/opt/100%%/Zol\""},
        {"/opt/$HOME/Zol", "\"/opt/$$HOME/Zol\""},
        {"/opt/a\"b\\c/Zol", "\"/opt/a\\\"b\\\\c/Zol\""},
        {"/opt/\xE4\xB8\xAD/Zol", "\"/opt/\xE4\xB8\xAD/Zol\""},
    };
    for (const Case& c : cases) {
        std::string unit;
        ASSERT_TRUE(BuildServiceUnit("ZolServer", c.path, unit)) << c.path;
        EXPECT_EQ(ExecStartOf(unit), c.execStart);
        // The newlines on both sides make this match a whole line, not part of a longer one.
        EXPECT_NE(unit.find("\nEnvironment=ZOLSERVER_SERVICE_MANAGER=1\n"), std::string::npos);
    }
    std::string unit;
    // A newline in the path would end the ExecStart line and let the rest be read as a directive
    // of its own.
    EXPECT_FALSE(BuildServiceUnit("ZolServer", "/opt/a\nExecStartPre=/bin/evil", unit));
    EXPECT_FALSE(BuildServiceUnit("ZolServer", "", unit));
}

TEST(ServiceManagerTest, CreateExistsDeleteInTheOverriddenDirectory) {
    testing_support::TempDir dir;
    const testing_support::ScopedEnvironmentVariable unitDirectory(kUnitDirectoryVariable, dir.path());
    EXPECT_EQ(ServiceUnitDirectory(), dir.path());
    EXPECT_TRUE(OpenServiceManager());
    EXPECT_FALSE(ServiceExists("ZolServer"));
    ASSERT_TRUE(CreateService("ZolServer", "ZolServer", "/opt/zol/ZolServer"));
    EXPECT_TRUE(ServiceExists("ZolServer"));
    EXPECT_EQ(
        std::filesystem::status(dir.File("ZolServer.service")).permissions() & std::filesystem::perms::all,
        std::filesystem::perms(0644));
    EXPECT_FALSE(StopService("ZolServer"));  // no systemd behind an overridden directory
    EXPECT_TRUE(DeleteService("ZolServer"));
    EXPECT_FALSE(ServiceExists("ZolServer"));
    EXPECT_FALSE(DeleteService("ZolServer"));

    // Creating a unit must fail when the directory is absent, not make the directory.
    unitDirectory.Set(dir.File("missing"));
    EXPECT_FALSE(OpenServiceManager());
    EXPECT_FALSE(CreateService("ZolServer", "ZolServer", "/opt/zol/ZolServer"));
    unitDirectory.Set(std::nullopt);
    EXPECT_EQ(ServiceUnitDirectory(), "/etc/systemd/system/");
}

TEST(ServiceManagerTest, DispatcherRefusesWithoutTheMarkerAndHandlersNeedADispatch) {
    const testing_support::ScopedEnvironmentVariable marker(kServiceManagerMarker, std::nullopt);
    EXPECT_FALSE(StartServiceCtrlDispatcher(
        "ZolServer", [](int, char**) {}, 0, nullptr));
    // The marker's value counts, not just its presence: "yes" is refused where "1" is accepted.
    marker.Set("yes");
    EXPECT_FALSE(StartServiceCtrlDispatcher(
        "ZolServer", [](int, char**) {}, 0, nullptr));
    marker.Set(std::nullopt);
    EXPECT_EQ(RegisterServiceCtrlHandler("ZolServer", [](std::uint32_t) {}), 0u);
    ServiceStatus status;
    EXPECT_FALSE(SetServiceStatus(0, status));
}

// A service main that registers, reports and returns makes the dispatcher return.
TEST(ServiceManagerTest, DispatcherReturnsWhenTheServiceEnds) {
    const testing_support::ScopedEnvironmentVariable marker(kServiceManagerMarker, "1");
    // Static because the service main is a plain function pointer, so its lambda cannot capture a
    // local.
    static std::uint32_t reported = 0;
    EXPECT_TRUE(StartServiceCtrlDispatcher(
        "ZolServer",
        [](int, char**) {
            ServiceStatusHandle h = RegisterServiceCtrlHandler("ZolServer", [](std::uint32_t) {});
            ServiceStatus status;
            status.currentState = SERVICE_RUNNING;
            if (h != 0 && SetServiceStatus(h, status)) reported = LastReportedServiceState();
            EXPECT_EQ(RegisterServiceCtrlHandler("Other", [](std::uint32_t) {}), 0u);
        },
        0, nullptr));
    // No service state has the value 0, so a failed registration or report inside the lambda shows
    // up here.
    EXPECT_EQ(reported, static_cast<std::uint32_t>(SERVICE_RUNNING));
    // A service main that never registers does not hold the dispatcher either.
    EXPECT_TRUE(StartServiceCtrlDispatcher(
        "ZolServer", [](int, char**) {}, 0, nullptr));
    // Once the dispatch has ended, a handler needs a dispatch again.
    EXPECT_EQ(RegisterServiceCtrlHandler("ZolServer", [](std::uint32_t) {}), 0u);
}

}  // namespace
}  // namespace platform
