// The KT150 control client against a scripted instrument on loopback.
#include "connections/kt150_control_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_kt150.h"
#include "platform/environment.h"

namespace {

using testing_support::FakeKt150;
using testing_support::Kt150Answer;
using testing_support::Kt150PortSetting;
using Script = std::map<std::string, Kt150Answer>;

// These lines are the keys of the scripted answers and the texts the received lines are compared
// with, so they must match the client's own literals byte for byte, CR LF and letter case
// included.
constexpr const char* kIdn = "*IDN?\r\n";
constexpr const char* kMac = "Read:MAC\r\n";
constexpr const char* kEchoQuery = "SYSTem:COMMunicate:ECHO?\r\n";
constexpr const char* kEchoOnLine = "SYSTem:COMMunicate:ECHO ON\r\n";
constexpr const char* kPlanTrue = "Get:FTP:PLAN:TRUE\r\n";
constexpr const char* kPlanRefresh = "Get:FTP:PLAN:REFRESH\r\n";

// GoogleTest builds a new fixture for each test, so the changed limits hold for one test and end
// with it.
class ControlClient : public ::testing::Test {
protected:
    // Short bounds, so that a silent instrument ends a case quickly.
    platform::ScopedEnvironment limits{[](platform::Environment& e) {
        // A case whose instrument stays silent lasts about this long, because Receive waits the
        // full time for a first byte.
        e.kt150.replyWaitMs = 500;
        e.kt150.connectTimeoutMs = 1000;
    }};
};

// Walks through the serial and MAC checks. The refused serials end in type 203, have 15 digits or
// lack the commas around the field; macAsked is false for them because the client must stop before
// its second command.
TEST_F(ControlClient, Identity) {
    const struct {
        const char* what;
        std::vector<std::string> idn;
        std::vector<std::string> mac;
        std::string expected;
        bool macAsked;
    } cases[] = {
        {"type 202",
         {"Pelmora,KT150,1234567800000202,V1.0\r\n"},
         {"00:11:22:33:44:5A"},
         "1234567800000202,00:11:22:33:44:5A",
         true},
        {"each accepted type",
         {"a,b, 9999999900000323 ,c"},
         {"00-11-22-33-44-55"},
         "9999999900000323,00-11-22-33-44-55",
         true},
        {"reply split by TCP",
         {"Pelmora,KT150,12345678", "00000108,V1\r\n"},
         {"00:11:22", ":33:44:55"},
         "1234567800000108,00:11:22:33:44:55",
         true},
        {"type 203", {"Pelmora,KT150,1234567800000203,V1\r\n"}, {"00:11:22:33:44:55"}, "0", false},
        {"serial of 15 digits", {"Pelmora,KT150,123456780000202,V1\r\n"}, {"00:11:22:33:44:55"}, "0", false},
        {"fewer than three commas", {"Pelmora,1234567800000202\r\n"}, {"00:11:22:33:44:55"}, "0", false},
        {"MAC with a line end",
         {"Pelmora,KT150,1234567800000202,V1\r\n"},
         {"00:11:22:33:44:55\r\n"},
         "0",
         true},
        {"no MAC reply", {"Pelmora,KT150,1234567800000202,V1\r\n"}, {}, "0", true},
    };
    for (const auto& c : cases) {
        // A new instrument for each case starts with no recorded lines or connections, so the
        // counts below belong to this case alone. The port must be set before the call, since the
        // client reads it when it connects.
        FakeKt150 device(Script{{kIdn, {c.idn}}, {kMac, {c.mac}}});
        Kt150PortSetting port(device.port());
        EXPECT_EQ(QueryDeviceIdentity("127.0.0.1"), c.expected) << c.what;
        const std::vector<std::string> lines = device.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kMac), c.macAsked ? 1 : 0) << c.what;
        // Both commands must have used the same connection.
        EXPECT_EQ(device.Connections(), 1) << c.what;
    }
}

// The echoed cases cover both ways the answer can arrive: in a piece of its own after the query,
// where Receive must not stop at the first CR LF, and in the same piece. A close without a reply
// must give another mode than silence.
TEST_F(ControlClient, EchoState) {
    const struct {
        const char* what;
        Kt150Answer answer;
        InstrumentEchoMode expected;
    } cases[] = {
        {"off in small letters", {{"off"}}, kEchoOff},
        {"echoed query, then on", {{"SYSTem:COMMunicate:ECHO?\r\n", "on"}}, kEchoOn},
        {"echoed query and on at once", {{"SYSTEM:COMMUNICATE:ECHO?\r\nON"}}, kEchoOn},
        {"closed without a reply", {{}, true}, kEchoUnknown},
        {"another answer", {{"maybe\r\n"}}, kEchoNoAnswer},
        {"no answer at all", {{}}, kEchoNoAnswer},
    };
    for (const auto& c : cases) {
        FakeKt150 device(Script{{kEchoQuery, c.answer}});
        Kt150PortSetting port(device.port());
        EXPECT_EQ(QueryDeviceEcho("127.0.0.1"), c.expected) << c.what;
    }
}

// The connect itself fails here, so even the calls that are content with a sent line, echo off and
// a plan request in mode 2, must return false.
TEST_F(ControlClient, NoInstrument) {
    Kt150PortSetting port(testing_support::UnusedLoopbackPort());
    EXPECT_EQ(QueryDeviceIdentity("127.0.0.1"), "0");
    EXPECT_EQ(QueryDeviceEcho("127.0.0.1"), kEchoNoAnswer);
    EXPECT_FALSE(SetDeviceEcho("127.0.0.1", false));
    EXPECT_FALSE(RequestPlanRefresh("127.0.0.1", 2));
}

// Switching on needs the echoed line back in any letter case, so "OK" fails; switching off
// succeeds even when the instrument closes without a word.
TEST_F(ControlClient, SetEcho) {
    const struct {
        const char* what;
        bool on;
        Kt150Answer answer;
        bool expected;
    } cases[] = {
        {"on, echoed", true, {{"system:communicate:echo on\r\n"}}, true},
        {"on, another reply", true, {{"OK\r\n"}}, false},
        {"on, no reply", true, {{}}, false},
        {"off, whatever comes", false, {{}, true}, true},
    };
    for (const auto& c : cases) {
        FakeKt150 device(Script{{c.on ? kEchoOnLine : "SYSTem:COMMunicate:ECHO OFF\r\n", c.answer}});
        Kt150PortSetting port(device.port());
        EXPECT_EQ(SetDeviceEcho("127.0.0.1", c.on), c.expected) << c.what;
    }
}

// In modes 0 and 2 an instrument that never answers still gives true; in mode 1 the echo must come
// back whole, though it may arrive in two pieces, and a close or another reply gives false.
TEST_F(ControlClient, PlanRequests) {
    const struct {
        const char* what;
        bool refresh;
        int mode;
        Kt150Answer answer;
        bool expected;
    } cases[] = {
        {"refresh, mode 2: sent is enough", true, 2, {{}}, true},
        {"plan, mode 0: sent is enough", false, 0, {{}}, true},
        {"plan, mode 1, echoed", false, 1, {{"GET:FTP:PLAN:TRUE\r\n"}}, true},
        {"refresh, mode 1, echo split", true, 1, {{"Get:FTP:PL", "AN:REFRESH\r\n"}}, true},
        {"plan, mode 1, closed", false, 1, {{}, true}, false},
        {"plan, mode 1, another reply", false, 1, {{"ERR\r\n"}}, false},
    };
    for (const auto& c : cases) {
        const char* line = c.refresh ? kPlanRefresh : kPlanTrue;
        FakeKt150 device(Script{{line, c.answer}});
        Kt150PortSetting port(device.port());
        EXPECT_EQ(
            c.refresh ? RequestPlanRefresh("127.0.0.1", c.mode) : RequestPlanFromFtp("127.0.0.1", c.mode),
            c.expected)
            << c.what;
        // Without echo the client returns right after sending, perhaps before the instrument has
        // read the line, so the test waits for it. The ASSERT also keeps the next line from
        // indexing an empty list.
        ASSERT_TRUE(device.WaitForLines(1)) << c.what;
        EXPECT_EQ(device.Lines()[0], line) << c.what;
    }
}

}  // namespace
