// A set-top box's alarm blocks as its connection receives them: reassembled, handed to the main
// thread with the box's number and the length in one 64-bit parameter, or refused with "#110".
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connections/connection_tables.h"
#include "connections/device_sessions.h"
#include "core/main_thread.h"
#include "protocol_harness.h"
#include "stb_alarm_block.h"

namespace {

using testing_support::DefiniteBlock;
using testing_support::ProtocolHarness;
using testing_support::WriteAllBytes;

constexpr int kBox = 4321987;

class StbAlarmReceive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.pair.ok());
        saved = g_mainThreadId;
        platform::EnsureThreadQueue();
        g_mainThreadId = platform::CurrentThreadId();
        h.endpoint.m_stbNo = kBox;
        g_stbConnections.Generation(kBox).store(77);
        // A box's alarms are taken once it has registered.
        g_stbConnections.At(kBox).flags[0].store(1);
    }
    void TearDown() override {
        g_mainThreadId = saved;
        g_stbConnections.Generation(kBox).store(0);
        g_stbConnections.At(kBox).flags[0].store(0);
    }
    // The alarm messages posted so far, ended by a marker this test posts itself.
    std::vector<platform::ThreadMessage> Posted() {
        EXPECT_TRUE(platform::PostThreadMessage(g_mainThreadId, platform::WM_USER, 0, 0));
        std::vector<platform::ThreadMessage> out;
        platform::ThreadMessage m;
        while (platform::GetThreadMessageFor(m, std::chrono::seconds(10)) ==
                   platform::MessageWait::kMessage &&
               m.message != platform::WM_USER) {
            out.push_back(m);
        }
        return out;
    }
    static std::string Payload(std::size_t n) {
        std::string p(n, '\0');
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 7 + 1) & 0xff);
        return p;
    }

    ProtocolHarness h;
    platform::ThreadId saved = 0;
};

TEST_F(StbAlarmReceive, WholeBlockIsPostedOnceWithoutAnAnswer) {
    const std::string payload = Payload(28 + 18 * 3);  // bytes 13, 10, 16 and 19 among them
    ASSERT_TRUE(WriteAllBytes(h.pair.client, DefiniteBlock(payload)));
    EXPECT_TRUE(h.ReceiveFromBox());
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, WM_ZOL_STB_ALARM);
    EXPECT_EQ(posted[0].lParam, 432198700000ULL + payload.size());
    EXPECT_EQ(posted[0].payload, payload);
    EXPECT_EQ(posted[0].generation, 77u);
    EXPECT_EQ(h.Sent(), "");
}

// Pieces that cut the header, then the payload; the last piece already carries the next block.
TEST_F(StbAlarmReceive, BlocksInPiecesAndTwoInOneWriteAreEachPostedWhole) {
    const std::string a = Payload(100), b = Payload(28), c = Payload(46);
    const std::string first = DefiniteBlock(a);
    ASSERT_TRUE(WriteAllBytes(h.pair.client, first.substr(0, 1)));
    std::thread box([&] {
        WriteAllBytes(h.pair.client, first.substr(1, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        WriteAllBytes(h.pair.client, first.substr(3, 50));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        WriteAllBytes(h.pair.client, first.substr(53) + DefiniteBlock(b) + DefiniteBlock(c));
    });
    EXPECT_TRUE(h.ReceiveFromBox());
    box.join();
    std::vector<std::string> payloads;
    for (const auto& m : Posted()) payloads.push_back(m.payload);
    // Whatever the network joined, the rest arrives with the next receives.
    while (payloads.size() < 3 && h.ReceiveFromBox()) {
        for (const auto& m : Posted()) payloads.push_back(m.payload);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(h.Sent(), "");
}

// The head and 2274 channel records: the longest block a box sends.
TEST_F(StbAlarmReceive, LongestBlockIsPostedWhole) {
    const std::string payload = Payload(28 + 18 * 2274);
    ASSERT_EQ(payload.size(), 40960u);
    ASSERT_TRUE(WriteAllBytes(h.pair.client, DefiniteBlock(payload)));
    EXPECT_TRUE(h.ReceiveFromBox());
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].payload, payload);
    EXPECT_EQ(posted[0].lParam, 432198700000ULL + 40960);
    EXPECT_EQ(h.Sent(), "");
}

TEST_F(StbAlarmReceive, BlocksThatCannotBeTakenAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* line;
    };
    const Case cases[] = {
        {"header without digits", "#x12345\r\n", "ZolServer(接收广电机顶盒(STB)设备数据) 数据解析异常..."},
        {"far more than announced", "#15" + std::string(10300, 'a'),
         "ZolServer(接收广电机顶盒(STB)设备数据) "
         "接收到的数据包长度过长异常,实际接收长度(10303)超过标准长度(10248)..."},
        // Longer than a box sends, whole or only announced: refused at once, before the payload
        // (a wait for it would end with the line of a block that stopped arriving).
        {"one byte longer than a box sends, whole", DefiniteBlock(Payload(40961)),
         "ZolServer(接收广电机顶盒(STB)设备数据) "
         "接收到的数据包长度过长异常,实际接收长度(40961)超过标准长度(40960)..."},
        {"the longest announcement, alone", "#9999999999",
         "ZolServer(接收广电机顶盒(STB)设备数据) "
         "接收到的数据包长度过长异常,实际接收长度(999999999)超过标准长度(40960)..."},
    };
    for (const Case& c : cases) {
        ProtocolHarness fresh;
        fresh.endpoint.m_stbNo = kBox;
        ASSERT_TRUE(WriteAllBytes(fresh.pair.client, c.bytes)) << c.what;
        EXPECT_FALSE(fresh.ReceiveFromBox()) << c.what;
        EXPECT_EQ(fresh.Sent(), "#110\r\n") << c.what;
        EXPECT_TRUE(fresh.Logged(c.line)) << c.what;
    }
    EXPECT_TRUE(Posted().empty());
}

TEST_F(StbAlarmReceive, BlockThatStopsArrivingIsRefused) {
    platform::ScopedEnvironment quick([](platform::Environment& e) { e.blockFraming.idleAttemptLimit = 5; });
    ASSERT_TRUE(WriteAllBytes(h.pair.client, "#3100" + std::string(40, 'a')));
    EXPECT_FALSE(h.ReceiveFromBox());
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(h.Logged("服务器数据组包异常(已经收到包长:45,实际应收包长:107)..."));
    EXPECT_TRUE(Posted().empty());
}

// A block is assembled by its length whatever its segments: one byte a write, a millisecond
// apart, is taken whole within the block's time (about 10 s); the same trickle past a shorter
// time is refused.
TEST_F(StbAlarmReceive, ABlockInOneByteWritesIsTakenWithinTheBlocksTime) {
    // More segments than the 1000 idle attempts a block once had, counted over the whole block.
    const std::string payload = Payload(28 + 18 * 60);
    const std::string block = DefiniteBlock(payload);
    const int noDelay = 1;
    ::setsockopt(h.pair.client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    struct Case {
        const char* what;
        int idleWaitMs;
        int idleAttemptLimit;
        bool taken;
    } const cases[] = {
        {"the service's own time", 10, 1000, true},
        {"a time shorter than the trickle", 1, 99, false},
    };
    for (const Case& c : cases) {
        platform::ScopedEnvironment time([&c](platform::Environment& e) {
            e.blockFraming.idleWaitMs = c.idleWaitMs;
            e.blockFraming.idleAttemptLimit = c.idleAttemptLimit;
        });
        std::atomic<bool> stop{false};
        std::thread box([&] {
            for (std::size_t i = 0; i < block.size() && !stop.load(); ++i) {
                if (!WriteAllBytes(h.pair.client, block.substr(i, 1))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The first byte is there when the receive starts, as a read event gives it.
        char first = 0;
        while (::recv(h.pair.server, &first, 1, MSG_PEEK) != 1) {
        }
        EXPECT_EQ(h.ReceiveFromBox(), c.taken) << c.what;
        stop = true;
        box.join();
        if (c.taken) {
            const auto posted = Posted();
            ASSERT_EQ(posted.size(), 1u) << c.what;
            EXPECT_EQ(posted[0].payload, payload) << c.what;
            EXPECT_EQ(h.Sent(), "") << c.what;
        } else {
            EXPECT_EQ(h.Sent(), "#110\r\n") << c.what;
            EXPECT_TRUE(h.Logged("服务器数据组包异常(已经收到包长:")) << c.what;
            EXPECT_TRUE(Posted().empty()) << c.what;
            // What the box still had on its way is not the next case's.
            char drain[4096];
            while (::recv(h.pair.server, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
        }
    }
}

}  // namespace
