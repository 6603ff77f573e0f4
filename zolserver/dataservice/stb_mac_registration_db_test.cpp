// The set-top box's rows in dev_list: the MAC address message as the main thread serves it, and
// the refresh of a box that registers again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "dataservice/main_dispatcher.h"
#include "dataservice/stb_registration.h"
#include "protocol_harness.h"
#include "registration_db_fixture.h"

namespace {

using testing_support::ProtocolHarness;
using testing_support::RegistrationDb;

constexpr int kBox = 21;
constexpr const char* kSerial = "1234567800000012";

// Puts one connected box into the global g_stbConnections under slot kBox, with the harness's
// server socket and a serial, as the state a MAC message is served from. The table outlives a
// test, so TearDown clears both again; otherwise the next test would start with a stale socket or
// serial.
class StbRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ok());
        g_stbConnections.Sockets().Set(kBox, h.pair.server);
        std::strcpy(g_stbConnections.At(kBox).serials, kSerial);
    }
    void TearDown() override {
        g_stbConnections.Sockets().Invalidate(kBox);
        std::memset(g_stbConnections.At(kBox).serials, 0, sizeof g_stbConnections.At(kBox).serials);
    }
    // The payload carries the address alone; the serial has to come from the connection slot that
    // lParam names. The busy count must be back at 0 after the dispatch, on the failing path as
    // well.
    void SendMac(const std::string& mac) {
        platform::ThreadMessage m;
        m.message = WM_ZOL_STB_MAC_REGISTRATION;
        m.lParam = kBox;
        m.payload = mac;
        EXPECT_TRUE(DispatchMainThreadMessage(m));
        EXPECT_EQ(g_stbConnections.DbBusy(kBox).load(), 0);
    }
    // CONCAT_WS skips NULL columns, so a NULL would shorten the joined text instead of leaving an
    // empty place between two bars.
    std::string Row(const std::string& columns) const {
        return db.One("SELECT CONCAT_WS('|'," + columns + ") FROM dev_list WHERE sz_sn='" + kSerial + "'");
    }

    ProtocolHarness h;
    RegistrationDb db;
};

TEST_F(StbRowsTest, MacOfAnUnknownBoxIsAnsweredAndNotStored) {
    SendMac("00:1A:2B:3C:4D:5E");
    // RegisterStbMacAddress ends in kNotFound here, yet the box gets the same answer as for a
    // stored address.
    EXPECT_EQ(h.Sent(), "#111\r\n");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_list"), "0");
}

TEST_F(StbRowsTest, MacOfAKnownBoxIsStoredAndTheBoxComesOnline) {
    ASSERT_TRUE(
        db.Run(std::string("INSERT INTO dev_list(sz_sn,status,sz_mac) VALUES('") + kSerial + "',0,'old')"));
    // The blanks around the address must not reach the column. The second send repeats the stored
    // address, which ends in kDone without an update.
    SendMac(" 00:1A:2B:3C:4D:5E ");
    EXPECT_EQ(h.Sent(), "#111\r\n");
    EXPECT_EQ(Row("status,sz_mac"), "1|00:1A:2B:3C:4D:5E");
    SendMac("00:1A:2B:3C:4D:5E");
    EXPECT_EQ(h.Sent(), "#111\r\n");
    EXPECT_TRUE(h.Log().empty());
}

// A box whose serial was cleared meanwhile: the transaction refuses the empty serial number.
TEST_F(StbRowsTest, MacOfABoxWithoutSerialFailsInTheTransaction) {
    std::memset(g_stbConnections.At(kBox).serials, 0, sizeof g_stbConnections.At(kBox).serials);
    SendMac("00:1A:2B:3C:4D:5E");
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_EQ(h.Log(),
              (std::vector<std::string>{
                  "ZolServer(广电机顶盒(STB)设备STB的MAC地址注册) 广电机顶盒(STB)设备序列号为空值异常...",
                  "ZolServer(广电机顶盒(STB)STB的MAC地址注册) 操作数据库异常失败..."}));
}

TEST_F(StbRowsTest, AKnownBoxTakesTheAddressAndVersionItReports) {
    struct Case {
        const char16_t* ip;
        const char16_t* version;
        TxnResult result;
        const char* row;
    } cases[] = {
        {u"10.0.0.5", u"V1", TxnResult::kDone, "1|10.0.0.5|V1"},
        {u"10.0.0.6", u"", TxnResult::kDone, "1|10.0.0.6|V1"},
        {u"", u"版本2", TxnResult::kDone, "1|10.0.0.6|版本2"},
        {u"", u"", TxnResult::kFailed, "1|10.0.0.6|版本2"},
    };
    ASSERT_EQ(RegisterStbSerialNumber(u"1234567800000012", u"stb-56780012", u"V1", u"10.0.0.5"),
              TxnResult::kDone);
    EXPECT_EQ(Row("sz_remark,type"), "stb-56780012|12");
    for (const Case& c : cases) {
        // Back to 0 before each case, so the 1 in the expected row is the work of this call, also
        // in the failing case.
        ASSERT_TRUE(db.Run("UPDATE dev_list SET status=0"));
        // The remark "other" must have no effect, as the serial already has its row.
        EXPECT_EQ(RegisterStbSerialNumber(u"1234567800000012", u"other", c.version, c.ip), c.result);
        EXPECT_EQ(Row("status,sz_ip,sz_ver_software"), c.row);
    }
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_list"), "1");
    EXPECT_EQ(h.Log(), std::vector<std::string>{"ZolServer(广电机顶盒(STB)设备序列号(16位IDN)注册) "
                                                "广电机顶盒(STB)设备IP地址和版本号为空值异常..."});
}

}  // namespace
