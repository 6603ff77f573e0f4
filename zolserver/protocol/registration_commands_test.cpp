// The registration command on its own: a refused second registration of a connection, and one
// serial number registered on two connections at the same moment. The test's own thread queue
// stands for the main thread.
#include "protocol/registration_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "dataservice/main_dispatcher.h"
#include "platform/environment.h"
#include "protocol/command_executor.h"
#include "protocol_harness.h"

namespace {

using testing_support::ProtocolHarness;

constexpr int kFirst = 11;
constexpr int kSecond = 12;

std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

template <std::size_t N>
std::string Text(const char (&field)[N]) {
    return Text(field, N);
}

std::string SerialOf(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "12345678%08d", n);
    return text;
}

void ClearStb(int b) {
    g_stbConnections.Reset(b);
    g_stbConnections.Release(b);
}

class RegistrationCommand : public ::testing::Test {
protected:
    void SetUp() override {
        savedMain_ = g_mainThreadId;
        platform::EnsureThreadQueue();
        g_mainThreadId = platform::CurrentThreadId();
        Reset();
        // Taken, as the listener takes a connection's number before its commands run.
        for (int k : {kFirst, kSecond}) g_kt310Connections.Take(k);
        first.interpreter.kt310ConnectionNumber = kFirst;
        second.interpreter.kt310ConnectionNumber = kSecond;
        first.interpreter.kt310PeerIp() = u"127.0.0.1";
        second.interpreter.kt310PeerIp() = u"127.0.0.2";
    }
    void TearDown() override {
        Reset();
        for (int k : {kFirst, kSecond}) g_kt310Connections.Release(k);
        g_mainThreadId = savedMain_;
    }
    static void Reset() {
        for (int k : {kFirst, kSecond}) {
            g_kt310Connections.Reset(k);
            ClearStb(k);
        }
    }
    // What the handlers posted to the main thread since the last call.
    static std::vector<platform::ThreadMessage> Posted() {
        std::vector<platform::ThreadMessage> out;
        EXPECT_TRUE(platform::PostThreadMessage(g_mainThreadId, platform::WM_USER, 0, 0));
        platform::ThreadMessage m;
        while (platform::GetThreadMessage(m) && m.message != platform::WM_USER) out.push_back(m);
        return out;
    }
    static std::string Registration(const std::string& word, const std::string& serial,
                                    const std::string& version) {
        return "ZOLI:REG Pelmora," + word + "," + serial + "," + version + "\r\n";
    }

    // Work handed to the main thread is not waited for.
    platform::ScopedEnvironment noPauses_{[](platform::Environment& e) { e.executor.postFailureMs = 0; }};
    ProtocolHarness first;
    ProtocolHarness second;

private:
    platform::ThreadId savedMain_ = 0;
};

TEST_F(RegistrationCommand, RefusedReRegistrationKeepsTheFirstRegistration) {
    const std::string serial = SerialOf(1);
    ASSERT_TRUE(first.Feed(Registration("slm", serial, "V1")));
    ASSERT_EQ(Posted().size(), 1u);
    const KT310SessionInfo& s = g_kt310Connections.At(kFirst).sessions;
    const std::string type = Text(s.deviceType);
    EXPECT_EQ(type, "slm-3456780001");

    // Another serial number on the same connection.
    EXPECT_FALSE(first.Feed(Registration("slm", SerialOf(2), "V2")));
    EXPECT_EQ(first.Sent(), "#110\r\n");
    // The log is in the program directory of the harness made last.
    EXPECT_TRUE(second.Logged("协议解析出的设备序列号(" + SerialOf(2) + ")与第一次注册的设备序列号(" +
                              serial + ")不一致..."));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(Text(s.serialNumber), serial);
    EXPECT_EQ(Text(s.deviceType), type);
    EXPECT_EQ(Text(s.softwareVersion), "V1");
    EXPECT_EQ(Text(s.peerIp), "127.0.0.1");
    EXPECT_EQ(s.enrolled, 1);
    EXPECT_EQ(s.familyCode, kFamilyKt310);
    EXPECT_EQ(Text(g_kt310Connections.At(kFirst).onlineSerials), serial);

    // The refused serial number was not claimed; the first one stays claimed.
    EXPECT_TRUE(second.Feed(Registration("slm", SerialOf(2), "V1")));
    EXPECT_EQ(Text(g_kt310Connections.At(kSecond).onlineSerials), SerialOf(2));
    EXPECT_EQ(Posted().size(), 1u);
    // A serial online on another connection is refused, and the connection stays.
    g_kt310Connections.Reset(kSecond);
    EXPECT_TRUE(second.Feed(Registration("slm", serial, "V1")));
    EXPECT_EQ(second.Sent(), "#110\r\n");

    // The first registration goes on: its serial number with a new version is posted again.
    EXPECT_TRUE(first.Feed(Registration("slm", serial, "V3")));
    const std::vector<platform::ThreadMessage> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, WM_ZOL_DEVICE_REQUEST);
    EXPECT_EQ(posted[0].wParam, static_cast<std::uint64_t>(kFirst));
    EXPECT_EQ(posted[0].lParam, 7u);
    EXPECT_EQ(Text(s.softwareVersion), "V3");
    EXPECT_EQ(Text(s.serialNumber), serial);
}

struct Contender {
    ProtocolHarness* harness;
    int number;
    bool result = false;
    std::string sent;
};

// Both connections send the registration at once. Exactly one of them wins: it is not answered
// (the main thread will), the other is answered "#110"; both connections stay. False when that is
// not so.
bool RaceTwoRegistrations(Contender& a, Contender& b, const std::string& line, const Contender*& winner,
                          const Contender*& loser) {
    std::atomic<int> ready{0};
    auto run = [&](Contender& c) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        c.result = c.harness->Feed(line);
    };
    std::thread ta(run, std::ref(a));
    std::thread tb(run, std::ref(b));
    ta.join();
    tb.join();
    EXPECT_TRUE(a.result);
    EXPECT_TRUE(b.result);
    a.sent = a.harness->Sent();
    b.sent = b.harness->Sent();
    if (a.sent.empty() == b.sent.empty()) {
        ADD_FAILURE() << "answers '" << a.sent << "' and '" << b.sent << "'";
        return false;
    }
    winner = a.sent.empty() ? &a : &b;
    loser = a.sent.empty() ? &b : &a;
    EXPECT_EQ(loser->sent, "#110\r\n");
    return true;
}

TEST_F(RegistrationCommand, OneSerialOnTwoInstrumentConnectionsAtOnceRegistersOnce) {
    Contender a{&first, kFirst, false, {}}, b{&second, kSecond, false, {}};
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        Reset();
        const std::string serial = SerialOf(100 + round);
        const Contender* winner = nullptr;
        const Contender* loser = nullptr;
        ASSERT_TRUE(RaceTwoRegistrations(a, b, Registration("slm", serial, "V1"), winner, loser));
        const KT310SessionInfo& w = g_kt310Connections.At(winner->number).sessions;
        const KT310SessionInfo& l = g_kt310Connections.At(loser->number).sessions;
        EXPECT_EQ(w.enrolled, 1);
        EXPECT_EQ(Text(w.serialNumber), serial);
        EXPECT_EQ(Text(g_kt310Connections.At(winner->number).onlineSerials), serial);
        EXPECT_EQ(l.enrolled, 0);
        EXPECT_EQ(Text(l.serialNumber) + Text(l.deviceType) + Text(l.softwareVersion) + Text(l.peerIp), "");
        EXPECT_EQ(Text(g_kt310Connections.At(loser->number).onlineSerials), "");
        const std::vector<platform::ThreadMessage> posted = Posted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].message, WM_ZOL_DEVICE_REQUEST);
        EXPECT_EQ(posted[0].wParam, static_cast<std::uint64_t>(winner->number));
    }
}

TEST_F(RegistrationCommand, OneSerialOnTwoSetTopBoxesAtOnceRegistersOnce) {
    for (ProtocolHarness* h : {&first, &second}) h->interpreter.kt310ConnectionNumber = 0;
    first.interpreter.stbConnectionNumber = kFirst;
    second.interpreter.stbConnectionNumber = kSecond;
    Contender a{&first, kFirst, false, {}}, b{&second, kSecond, false, {}};
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        Reset();
        g_stbConnections.Take(kFirst);
        g_stbConnections.Take(kSecond);
        const std::string serial = SerialOf(300 + round);
        const Contender* winner = nullptr;
        const Contender* loser = nullptr;
        ASSERT_TRUE(RaceTwoRegistrations(a, b, Registration("stb", serial, "S1"), winner, loser));
        EXPECT_EQ(Text(g_stbConnections.At(winner->number).serials), serial);
        EXPECT_EQ(g_stbConnections.At(winner->number).flags[0].load(), 1);
        EXPECT_EQ(Text(g_stbConnections.At(loser->number).serials), "");
        EXPECT_EQ(g_stbConnections.At(loser->number).flags[0].load(), 0);
        const std::vector<platform::ThreadMessage> posted = Posted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].message, WM_ZOL_STB_REGISTRATION);
        EXPECT_EQ(posted[0].lParam, static_cast<std::uint64_t>(winner->number));
        EXPECT_EQ(posted[0].payload, serial + ",stb-" + serial.substr(2, 6) + serial.substr(12, 4) + ",S1");
    }
}

// A set-top box's first registration refused by the main thread frees the box and its serial
// number; a refused later registration keeps the box registered.
TEST_F(RegistrationCommand, RefusedSetTopBoxRegistrationIsTakenBackWhenFirst) {
    for (ProtocolHarness* h : {&first, &second}) h->interpreter.kt310ConnectionNumber = 0;
    first.interpreter.stbConnectionNumber = kFirst;
    second.interpreter.stbConnectionNumber = kSecond;
    g_stbConnections.Take(kFirst);
    g_stbConnections.Take(kSecond);
    const std::string serial = SerialOf(400);
    ASSERT_TRUE(first.Feed(Registration("stb", serial, "S1")));
    std::vector<platform::ThreadMessage> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, kFirstStbRegistration);
    ForgetStbRegistration(kFirst, posted[0].wParam);
    EXPECT_EQ(Text(g_stbConnections.At(kFirst).serials), "");
    EXPECT_EQ(g_stbConnections.At(kFirst).flags[0].load(), 0);

    ASSERT_TRUE(second.Feed(Registration("stb", serial, "S1")));
    ASSERT_EQ(Posted().size(), 1u);
    ASSERT_TRUE(second.Feed(Registration("stb", serial, "S2")));
    posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, 0u);
    ForgetStbRegistration(kSecond, posted[0].wParam);
    EXPECT_EQ(Text(g_stbConnections.At(kSecond).serials), serial);
    EXPECT_EQ(g_stbConnections.At(kSecond).flags[0].load(), 1);
}

// A box's serial is another box's to register once its holder registers another serial or its
// connection ends, however far apart the two numbers lie.
TEST_F(RegistrationCommand, ABoxsSerialIsFreeOnceItsHolderTakesAnotherOrEnds) {
    constexpr int kFar = kStbCount;
    for (ProtocolHarness* h : {&first, &second}) h->interpreter.kt310ConnectionNumber = 0;
    first.interpreter.stbConnectionNumber = kFar;
    second.interpreter.stbConnectionNumber = kSecond;
    ASSERT_TRUE(g_stbConnections.Take(kFar));
    ASSERT_TRUE(g_stbConnections.Take(kSecond));
    const std::string a = SerialOf(500), b = SerialOf(501);
    const struct {
        ProtocolHarness* box;
        const std::string* serial;
        bool accepted;
    } steps[] = {
        {&first, &a, true},                          // the far box holds a
        {&second, &a, false},                        // a duplicate
        {&first, &b, true},                          // the far box registers again, with b: a is free
        {&second, &a, true},  {&second, &b, false},  // b is the far box's
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(*step.serial + (step.box == &first ? " far" : " near"));
        // A duplicate is refused and its connection stays.
        EXPECT_TRUE(step.box->Feed(Registration("stb", *step.serial, "S1")));
        EXPECT_EQ(step.box->Sent(), step.accepted ? "" : "#110\r\n");
        EXPECT_EQ(Posted().size(), step.accepted ? 1u : 0u);
    }
    // The far box's connection ends: b is free for the near one.
    g_stbConnections.Reset(kFar);
    g_stbConnections.Release(kFar);
    EXPECT_TRUE(second.Feed(Registration("stb", b, "S1")));
    EXPECT_EQ(second.Sent(), "");
    EXPECT_EQ(Text(g_stbConnections.At(kSecond).serials), b);
    EXPECT_EQ(Posted().size(), 1u);
    ClearStb(kSecond);
}

// What the main thread's "#110" takes back: the same command again is posted again, not confirmed
// at once; a refused first registration frees the connection and its serial number, a refused
// re-registration keeps the first registration.
TEST_F(RegistrationCommand, RefusedWorkIsPostedAgain) {
    g_kt310Connections.Sockets().Set(kFirst, first.pair.server);
    // The main thread's handler cannot take this category id.
    const std::string category = "ZOLI:CLAS 12,name,slm\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(first.Feed(category));
        const std::vector<platform::ThreadMessage> posted = Posted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].message, WM_ZOL_SET_DEVICE_CATEGORY);
        EXPECT_TRUE(DispatchMainThreadMessage(posted[0]));
        EXPECT_EQ(first.Sent(), "#110\r\n");
        EXPECT_EQ(g_kt310Connections.At(kFirst).sessions.categorySet, 0);
    }
    g_kt310Connections.Sockets().Invalidate(kFirst);

    const std::string serial = SerialOf(3);
    ASSERT_TRUE(first.Feed(Registration("slm", serial, "V1")));
    std::vector<platform::ThreadMessage> posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    ForgetInstrumentRegistration(kFirst, posted[0].payload);
    const KT310SessionInfo& s = g_kt310Connections.At(kFirst).sessions;
    EXPECT_EQ(s.enrolled, 0);
    EXPECT_EQ(Text(s.serialNumber), "");
    EXPECT_EQ(Text(g_kt310Connections.At(kFirst).onlineSerials), "");

    ASSERT_TRUE(second.Feed(Registration("slm", serial, "V1")));
    ASSERT_EQ(Posted().size(), 1u);
    ASSERT_TRUE(second.Feed(Registration("slm", serial, "V2")));
    posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    ForgetInstrumentRegistration(kSecond, posted[0].payload);
    EXPECT_EQ(g_kt310Connections.At(kSecond).sessions.enrolled, 1);
    EXPECT_EQ(Text(g_kt310Connections.At(kSecond).sessions.serialNumber), serial);
    EXPECT_EQ(Text(g_kt310Connections.At(kSecond).onlineSerials), serial);

    struct Attribute {
        const char* line;
        int request;
    } attributes[] = {
        {"ZOLI:MAC:DEV 00:1A:2B:3C:4D:5E\r\n", 8}, {"ZOLI:VERS:HARD a,b,c\r\n", 12}, {"ZOLI:OPT A\r\n", 14}};
    for (const Attribute& a : attributes) {
        SCOPED_TRACE(a.line);
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(second.Feed(a.line));
            posted = Posted();
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].lParam, static_cast<std::uint64_t>(a.request));
            ForgetDeviceAttribute(kSecond, a.request);
        }
        EXPECT_EQ(second.Sent(), "");
    }
    // Left in place, the same value again is confirmed at once.
    ASSERT_TRUE(second.Feed("ZOLI:OPT A\r\n"));
    ASSERT_EQ(Posted().size(), 1u);
    EXPECT_TRUE(second.Feed("ZOLI:OPT A\r\n"));
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(second.Sent(), "#111\r\n");
}

// The date command answers with the local time of the environment's wall clock: year (two bytes,
// low first), month, day, hour, minute, second.
TEST_F(RegistrationCommand, DateIsTheLocalTimeOfTheWallClock) {
    platform::ScopedEnvironment fixed(
        [](platform::Environment& e) { e.wallClock = [] { return std::int64_t{1700000000}; }; });
    g_kt310Connections.At(kFirst).sessions.enrolled = 1;
    ASSERT_TRUE(first.Feed("ZOLI:DATE?\r\n"));
    const std::time_t at = 1700000000;
    std::tm local{};
    localtime_r(&at, &local);
    const int year = local.tm_year + 1900;
    const std::string expected = {'#',
                                  '1',
                                  '7',
                                  static_cast<char>(year & 0xFF),
                                  static_cast<char>(year >> 8),
                                  static_cast<char>(local.tm_mon + 1),
                                  static_cast<char>(local.tm_mday),
                                  static_cast<char>(local.tm_hour),
                                  static_cast<char>(local.tm_min),
                                  static_cast<char>(local.tm_sec),
                                  '\r',
                                  '\n'};
    EXPECT_EQ(first.Sent(), expected);
}

}  // namespace
