// What the receive of a device's block may take: nothing before the connection may send one (a
// KT310 registered, its upload announced; a set-top box registered), never more than has arrived,
// and, for all blocks of the service together, no more than one budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_sessions.h"
#include "platform/environment.h"
#include "protocol_harness.h"
#include "stb_alarm_block.h"

namespace {

using testing_support::DefiniteBlock;
using testing_support::ProtocolHarness;
using testing_support::WriteAllBytes;

constexpr int kDevice = 991;
constexpr int kOtherDevice = 992;
constexpr int kBox = 4321991;

const char kNotAnnouncedLine[] =
    "ZolServer(接收KT310(RX9)历史记录(CSV)数据) 接收CSV数据前未接收到推送测量记录请求信息...";
const char kKt310BudgetLine[] = "超过服务器接收数据块的内存上限(204800字节),拒绝接收...";

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A KT310 connection's record as a registration and an announced C-CMTS upload leave it, put
// back as the process started it at the end.
class DeviceRecord {
public:
    DeviceRecord(int k, bool enrolled, bool announced) : k_(k) {
        g_kt310Connections.At(k).sessions.enrolled = enrolled ? 1 : 0;
        g_kt310Connections.At(k).ccmtsPushPending.store(announced ? 1 : 0);
    }
    ~DeviceRecord() { g_kt310Connections.Reset(k_); }

private:
    int k_;
};

class BlockReceiveLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.pair.ok());
        h.endpoint.m_kt310No = kDevice;
    }
    void TearDown() override { EXPECT_EQ(BlockBytesInFlight(), 0); }

    ProtocolHarness h;
};

// The flood of the field: a block announced as 867 MB, its bytes trickling. Nothing is taken for
// it unless the connection registered and announced an upload.
TEST_F(BlockReceiveLimits, AKt310BlockBeforeRegistrationOrAnnouncementIsRefusedAtOnce) {
    struct Case {
        const char* what;
        bool enrolled;
        bool announced;
    };
    for (const Case& c : {Case{"not registered, announced", false, true},
                          Case{"registered, not announced", true, false}, Case{"neither", false, false}}) {
        ProtocolHarness fresh;
        fresh.endpoint.m_kt310No = kDevice;
        DeviceRecord record(kDevice, c.enrolled, c.announced);
        ASSERT_TRUE(WriteAllBytes(fresh.pair.client, "#867108864" + std::string(1024, 'a'))) << c.what;
        EXPECT_FALSE(HandleKT310Data(fresh.endpoint)) << c.what;
        EXPECT_EQ(fresh.Sent(), "#110\r\n") << c.what;
        EXPECT_TRUE(fresh.Logged(kNotAnnouncedLine)) << c.what;
        EXPECT_EQ(BlockBytesInFlight(), 0) << c.what;
    }
}

// An announced block of 60 MB, of which 300 KiB arrive and then nothing: what its receive holds
// follows what arrived, never the announced size.
TEST_F(BlockReceiveLimits, AKt310BlockTakesRoomOnlyAsItsBytesArrive) {
    platform::ScopedEnvironment quick([](platform::Environment& e) { e.blockFraming.idleAttemptLimit = 50; });
    DeviceRecord record(kDevice, true, true);
    const int arrived = 300 * 1024;
    ASSERT_TRUE(WriteAllBytes(h.pair.client, "#860000000" + std::string(arrived, 'a')));
    std::atomic<long long> most{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done.load()) {
            most.store(std::max(most.load(), BlockBytesInFlight()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_FALSE(HandleKT310Data(h.endpoint));
    done.store(true);
    watch.join();
    EXPECT_GT(most.load(), 0);
    // Doubling as it grows: at most twice what arrived and one receive's room.
    EXPECT_LE(most.load(), 2LL * (arrived + 10 + kReceiveChunkBytes));
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(
        h.Logged("数据组包异常(已经收到包长:" + std::to_string(arrived + 10) + ",实际应收包长:60000012)"));
}

// Two devices: the first has sent 150 KiB of a 180,000-byte block, the second's block would take the
// service past its budget of 200 KiB and is refused; the first goes on receiving.
TEST_F(BlockReceiveLimits, ABlockPastTheServiceBudgetIsRefusedAndTheOthersGoOn) {
    platform::ScopedEnvironment small([](platform::Environment& e) {
        e.blockFraming.bytesInFlightLimit = 200 * 1024;
        e.blockFraming.idleAttemptLimit = 300;
    });
    DeviceRecord first(kDevice, true, true);
    DeviceRecord second(kOtherDevice, true, true);
    ASSERT_TRUE(WriteAllBytes(h.pair.client, "#6180000" + std::string(150 * 1024, 'a')));
    bool firstResult = true;
    std::thread receiving([&] { firstResult = HandleKT310Data(h.endpoint); });
    // Once it holds its block's whole room (header, payload and the 10 KiB the upload allows past
    // it) it takes nothing more from the budget, so the second block's check cannot race its growth.
    constexpr long long kFirstRoom = 8 + 180000 + 10240;
    ASSERT_TRUE(WaitFor([] { return BlockBytesInFlight() == kFirstRoom; }));

    {
        // Its log is the other harness's while that lives.
        ProtocolHarness other;
        other.endpoint.m_kt310No = kOtherDevice;
        ASSERT_TRUE(WriteAllBytes(other.pair.client, "#6100000" + std::string(100000, 'b') + "\r\n"));
        EXPECT_FALSE(HandleKT310Data(other.endpoint));
        EXPECT_EQ(other.Sent(), "#110\r\n");
        EXPECT_TRUE(other.Logged(kKt310BudgetLine));
    }

    // The first block's bytes still arrive and are taken; then its device goes away.
    ASSERT_TRUE(WriteAllBytes(h.pair.client, std::string(10000, 'a')));
    h.pair.CloseClient();
    receiving.join();
    EXPECT_FALSE(firstResult);
    EXPECT_TRUE(h.Logged("数据组包异常(已经收到包长:" + std::to_string(8 + 150 * 1024 + 10000) +
                         ",实际应收包长:180010)"));
    EXPECT_FALSE(h.Logged(kKt310BudgetLine));
}

TEST_F(BlockReceiveLimits, ASetTopBoxBlockBeforeRegistrationIsRefusedAtOnce) {
    h.endpoint.m_stbNo = kBox;
    ASSERT_EQ(g_stbConnections.At(kBox).flags[0].load(), 0);
    ASSERT_TRUE(WriteAllBytes(h.pair.client, "#540000" + std::string(1024, 'a')));
    EXPECT_FALSE(h.ReceiveFromBox());
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(h.Logged("ZolServer(接收广电机顶盒(STB)设备数据) 广电机顶盒(IP地址:"));
    EXPECT_TRUE(h.Logged("未注册前发送数据块,拒绝接收..."));
}

TEST_F(BlockReceiveLimits, ASetTopBoxBlockPastTheServiceBudgetIsRefused) {
    platform::ScopedEnvironment small(
        [](platform::Environment& e) { e.blockFraming.bytesInFlightLimit = 20 * 1024; });
    h.endpoint.m_stbNo = kBox;
    g_stbConnections.At(kBox).flags[0].store(1);
    ASSERT_TRUE(WriteAllBytes(h.pair.client, DefiniteBlock(std::string(40960, 'c'))));
    EXPECT_FALSE(h.ReceiveFromBox());
    g_stbConnections.At(kBox).flags[0].store(0);
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(h.Logged("超过服务器接收数据块的内存上限(20480字节),拒绝接收..."));
}

}  // namespace
