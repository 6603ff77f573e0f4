// A set-top box's alarm blocks as the main thread stores them in the stb tables and answers them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/main_thread.h"
#include "dataservice/main_dispatcher.h"
#include "platform/environment.h"
#include "protocol_harness.h"
#include "registration_db_fixture.h"
#include "stb_alarm_block.h"
#include "test_mariadb.h"

namespace {

using testing_support::ProtocolHarness;
using testing_support::StbAlarmPayload;
using testing_support::StbChannel;

constexpr int kBox = 4999999;  // beyond 21474: the number only fits the message's 64 bits
// Shorter than the 20 bytes that StbAlarmSerial reads at most, so its end is found by the zero
// byte behind it.
constexpr const char* kSerial = "1234567800000077";

// The time the code under test sees, in seconds since 1970. Tests add to it between blocks, which
// makes the stored update times predictable.
std::int64_t g_now = 0;
std::int64_t TestClock() { return g_now; }

// Sends blocks through the real dispatcher into scratch tables and reads the rows back with plain
// SQL. The connection table and g_dbStb are globals shared with other tests, so what SetUp puts
// there TearDown must take out again.
class StbAlarmTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here skips the test body, but TearDown still runs and has to cope
        // with a half-made setup.
        ASSERT_TRUE(zoltest::TestMariaDb() != nullptr && scratch.ok());
        // LIKE copies columns and indexes but no rows: the tables start empty and still pass the
        // schema check, which expects the columns of `stb`.
        ASSERT_TRUE(
            scratch.Run("CREATE TABLE `alarm_stb` LIKE `stb`.`alarm_stb`;"
                        "CREATE TABLE `alarm_stb_chan` LIKE `stb`.`alarm_stb_chan`"));
        // The storage code names its tables without a database, so pointing g_dbStb at the scratch
        // database is enough to send its statements there.
        ASSERT_TRUE(
            testing_support::OpenServiceConnections(*zoltest::TestMariaDb(), {{&g_dbStb, scratch.name()}}));
        // The handler needs all three: the socket for its answer, a serial to compare with the
        // block's, and a nonzero flags[0] as the sign of registration.
        g_stbConnections.Sockets().Set(kBox, h.pair.server);
        std::strcpy(g_stbConnections.At(kBox).serials, kSerial);
        g_stbConnections.At(kBox).flags[0].store(1);
        g_now = 1715940309;  // 2024-05-17 10:05:09 UTC
    }
    void TearDown() override {
        g_stbConnections.Sockets().Invalidate(kBox);
        g_stbConnections.At(kBox).Reset(kBox);
        g_dbStb.Close();
    }
    // The block as the box's session hands it over; the answer the box gets.
    std::string Send(const std::string& payload) {
        platform::ThreadMessage m;
        m.message = WM_ZOL_STB_ALARM;
        // The box number and the byte count share one field, so the count must stay below the
        // factor. The cast comes before the multiplication because the product does not fit an
        // int.
        m.lParam = static_cast<std::uint64_t>(kBox) * kStbAlarmNumberFactor + payload.size();
        m.payload = payload;
        EXPECT_TRUE(DispatchMainThreadMessage(m));
        // Storage is finished when the dispatch returns, so the busy count must be back at zero,
        // after a refusal too, and the answer can be read at once.
        EXPECT_EQ(g_stbConnections.DbBusy(kBox).load(), 0);
        return h.Sent();
    }
    // Reads over the scratch database's own connection, not over g_dbStb.
    std::vector<std::string> Rows(const std::string& sql) const {
        return zoltest::QueryColumn(scratch.conn(), sql);
    }
    std::vector<std::string> Channels() const {
        // One text per row, negative channels first. CONCAT_WS skips NULL, so a column left NULL
        // shows as a missing field.
        return Rows(
            "SELECT CONCAT_WS('|',stb_sn,chan_no,dtv_power,mer,ber_prev,ber_post,snr,evm) FROM "
            "alarm_stb_chan ORDER BY stb_sn,chan_no");
    }
    std::vector<std::string> Boxes() const {
        return Rows("SELECT CONCAT_WS('|',stb_sn,update_time) FROM alarm_stb ORDER BY stb_sn");
    }

    platform::ScopedEnvironment env{[](platform::Environment& e) { e.wallClock = TestClock; }};
    zoltest::ScratchDatabase scratch{"zstb"};
    ProtocolHarness h;
};

// update_time is written in local time, so the expected text is computed in the machine's zone:
// 10:05:09 UTC is 18:05:09 in UTC+8.
std::string LocalText(std::int64_t t) {
    const std::time_t now = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

TEST_F(StbAlarmTest, BlockWithoutRecordsRecordsTheBoxTime) {
    // #111 is the confirmation of a stored block, #110 that of a refused or failed one. The box's
    // row is written before the channels are looked at, so a block without records still leaves
    // its time.
    EXPECT_EQ(Send(StbAlarmPayload(kSerial, {})), "#111\r\n");
    EXPECT_EQ(Boxes(), std::vector<std::string>{std::string(kSerial) + "|" + LocalText(g_now)});
    EXPECT_TRUE(Channels().empty());
    EXPECT_TRUE(h.Log().empty());
}

TEST_F(StbAlarmTest, RecordsAreStoredAsRawBytesAndALaterBlockUpdatesThem) {
    // 0xC8 must come back as 200, not -56, because values are unsigned bytes, while the channel
    // number is signed and stays -1. Channel 7 is sent twice and keeps the values of its last
    // record, 20 to 25.
    const std::vector<StbChannel> first = {
        {-1, {0xC8, 1, 2, 3, 4, 5}}, {7, {10, 11, 12, 13, 14, 15}}, {7, {20, 21, 22, 23, 24, 25}}};
    EXPECT_EQ(Send(StbAlarmPayload(kSerial, first)), "#111\r\n");
    const std::string sn = kSerial;
    EXPECT_EQ(Channels(), (std::vector<std::string>{sn + "|-1|200|1|2|3|4|5", sn + "|7|20|21|22|23|24|25"}));

    g_now += 3600;
    // Channel 7 has a row and is updated, -32768 is new and inserted, and -1 is not in the block,
    // so its old values must survive.
    EXPECT_EQ(Send(StbAlarmPayload(kSerial, {{7, {255, 0, 0, 0, 0, 9}}, {-32768, {1, 1, 1, 1, 1, 1}}})),
              "#111\r\n");
    EXPECT_EQ(Boxes(), std::vector<std::string>{sn + "|" + LocalText(g_now)});
    EXPECT_EQ(Channels(), (std::vector<std::string>{sn + "|-32768|1|1|1|1|1|1", sn + "|-1|200|1|2|3|4|5",
                                                    sn + "|7|255|0|0|0|0|9"}));
}

TEST_F(StbAlarmTest, MalformedBlocksAreRefusedAndWriteNothing) {
    struct Case {
        const char* what;
        std::string payload;
        const char* line;
    };
    // The cases keep pointers into this string, so it has to outlive them.
    const std::string lengthLine =
        "ZolServer(广电机顶盒(STB)报警数据信息) 广电机顶盒(STB)报警数据信息解析长度异常...";
    const std::string one = StbAlarmPayload(kSerial, {{1, {1, 2, 3, 4, 5, 6}}});
    // A block must be exactly 28 + 18 × count bytes. `one` is 46 bytes: with the extra byte it is
    // 47, and with a count of 2 it would have to be 64. The count -1 goes out as four 0xFF bytes
    // and is refused as negative. The last two cases stop in the handler, before any parsing, and
    // so log its line instead.
    const Case cases[] = {
        {"one byte more than its records", one + "x", lengthLine.c_str()},
        {"a record fewer than it counts", StbAlarmPayload(kSerial, {{1, {1, 2, 3, 4, 5, 6}}}, 2),
         lengthLine.c_str()},
        {"negative count", StbAlarmPayload(kSerial, {}, -1LL & 0xFFFFFFFFLL), lengthLine.c_str()},
        {"shorter than its head", one.substr(0, 27), lengthLine.c_str()},
        {"first byte zero", std::string(1, '\0') + one.substr(1),
         "ZolServer(广电机顶盒(STB)设备报警) 线程接收到相关参数为空值异常失败..."},
        {"empty", "", "ZolServer(广电机顶盒(STB)设备报警) 线程接收到相关参数为空值异常失败..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(c.payload), "#110\r\n") << c.what;
        EXPECT_TRUE(h.Logged(c.line)) << c.what;
    }
    // The box table must be empty as well: the length is checked before the first write.
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Channels().empty());
}

TEST_F(StbAlarmTest, OnlyARegisteredBoxStoresAndOnlyUnderItsOwnSerial) {
    // The block is well formed, so the foreign serial alone is the reason for the refusal.
    EXPECT_EQ(Send(StbAlarmPayload("9999999900000001", {{1, {1, 2, 3, 4, 5, 6}}})), "#110\r\n");
    EXPECT_TRUE(
        h.Logged("报警数据的设备序列号(9999999900000001)与注册的设备序列号(1234567800000077)不一致..."));
    // Registration is checked before the serials are compared; the right serial does not help a
    // box whose flag is zero.
    g_stbConnections.At(kBox).flags[0].store(0);
    EXPECT_EQ(Send(StbAlarmPayload(kSerial, {})), "#110\r\n");
    // The expected text stops after the number; the logged line goes on with the serial.
    EXPECT_TRUE(h.Logged("设备没有进行仪器类别和功能名称设置及注册,不能进行任何操作(网络连接号码:4999999"));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Channels().empty());
}

TEST_F(StbAlarmTest, SerialEndsAtItsFirstZeroByte) {
    // The copy ends with a zero byte, but the tail of the longer serial stays behind it, so the
    // registered side has to stop at the zero as well.
    std::strcpy(g_stbConnections.At(kBox).serials, "12345678");
    std::string payload = StbAlarmPayload("12345678", {});
    // The serial begins at byte 4: its 8 characters fill 4 to 11, the zero byte is 12 and the Z
    // lands on 13. Reading all 20 bytes would make the serials differ and the block be refused.
    payload[4 + 9] = 'Z';  // behind the zero byte: not part of the serial
    EXPECT_EQ(Send(payload), "#111\r\n");
    EXPECT_EQ(Boxes(), std::vector<std::string>{"12345678|" + LocalText(g_now)});
}

// A failure part-way leaves nothing of the block: its statements are undone together, the box's
// time and the update of the channels it had with them; its lines say what failed.
TEST_F(StbAlarmTest, FailureOnAChannelLeavesNothingOfTheBlock) {
    const std::string sn = kSerial;
    std::vector<StbChannel> two;
    for (int c = 1; c <= 2; ++c) two.push_back({static_cast<std::int16_t>(c), {1, 1, 1, 1, 1, 1}});
    ASSERT_EQ(Send(StbAlarmPayload(kSerial, two)), "#111\r\n");
    // The third channel's insert fails: a trigger refuses it.
    ASSERT_TRUE(
        scratch.Run("CREATE TRIGGER refuse_chan BEFORE INSERT ON alarm_stb_chan FOR EACH ROW "
                    "IF NEW.chan_no = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; END IF"));
    std::vector<StbChannel> five;
    // Channels 1 and 2 have rows and are updated first, which succeeds; 3, 4 and 5 follow in one
    // insert, which the trigger stops. Old values in 1 and 2 afterwards therefore prove that the
    // update was undone.
    for (int c = 1; c <= 5; ++c) five.push_back({static_cast<std::int16_t>(c), {2, 2, 2, 2, 2, 2}});
    // Taken before the clock moves, so an update time that survived the failure would differ by 60
    // seconds.
    const std::vector<std::string> boxes = Boxes();
    g_now += 60;
    EXPECT_EQ(Send(StbAlarmPayload(kSerial, five)), "#110\r\n");
    EXPECT_EQ(Boxes(), boxes);
    EXPECT_EQ(Channels(), (std::vector<std::string>{sn + "|1|1|1|1|1|1|1", sn + "|2|1|1|1|1|1|1"}));
    // The line shows the first row of the failed statement, here channel 3, with its numbers
    // quoted as a lone block sends them.
    EXPECT_TRUE(h.Logged(
        "ZolServer(广电机顶盒(STB)报警数据信息) 插入报警数据信息异常(插入内容:NULL,'1234567800000077','3'"));
    EXPECT_TRUE(
        h.Logged("ZolServer(广电机顶盒(STB)设备报警) 操作数据库(广电机顶盒(STB)设备报警信息)异常失败..."));
}

// The channel rows as the blocks left them one statement per record (a select, then an update or
// an insert, in block order), in a table of their own: what the few statements must match.
void StoreOneByOne(const zoltest::ScratchDatabase& db, const std::string& sn,
                   const std::vector<StbChannel>& records) {
    // The select runs again for each record, so a channel repeated within a block is found the
    // second time and updated: it uses one id and keeps its last values.
    for (const StbChannel& r : records) {
        const std::string where = "`stb_sn`='" + sn + "' and `chan_no`='" + std::to_string(r.channel) + "'";
        const bool found =
            !zoltest::QueryColumn(db.conn(), "SELECT `id` FROM `alarm_stb_chan_ref` WHERE " + where).empty();
        static const char* const kColumns[] = {"dtv_power", "mer", "ber_prev", "ber_post", "snr", "evm"};
        std::string sql;
        if (found) {
            sql = "UPDATE `alarm_stb_chan_ref` SET ";
            for (int v = 0; v < 6; ++v)
                sql += std::string(v > 0 ? "," : "") + "`" + kColumns[v] + "`='" +
                       std::to_string(r.values[v]) + "'";
            sql += " WHERE " + where;
        } else {
            sql =
                "INSERT INTO "
                "`alarm_stb_chan_ref`(`id`,`stb_sn`,`chan_no`,`dtv_power`,`mer`,`ber_prev`,`ber_post`,"
                "`snr`,`evm`) VALUES(NULL,'" +
                sn + "','" + std::to_string(r.channel) + "'";
            for (int v = 0; v < 6; ++v) sql += ",'" + std::to_string(r.values[v]) + "'";
            sql += ")";
        }
        // A failure leaves only this function; the caller goes on and finds the difference when it
        // compares the tables.
        ASSERT_TRUE(db.Run(sql)) << sql;
    }
}

// A box's largest block (2274 channels), the same block again with new values, and blocks that
// mix known and new channels, repeat channels and carry the extreme channel numbers: the rows,
// their ids and the next id are those that one statement per record leaves.
TEST_F(StbAlarmTest, AFewStatementsLeaveTheRowsThatOneStatementPerRecordLeaves) {
    ASSERT_TRUE(scratch.Run("CREATE TABLE `alarm_stb_chan_ref` LIKE `stb`.`alarm_stb_chan`"));
    constexpr const char* kOther = "1234567800000078";
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        // The unsigned arithmetic wraps by definition. The byte is taken from bits 16 to 23
        // because the lowest bits of such a generator repeat after very few steps.
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    const auto block = [&](std::vector<std::int16_t> channels) {
        std::vector<StbChannel> records;
        for (std::int16_t c : channels)
            records.push_back({c, {next(), next(), next(), next(), next(), next()}});
        return records;
    };
    std::vector<std::int16_t> full;
    // The numbers run from -8000 to 7911 in steps of 7, which leaves gaps for new channels later.
    // The block is 28 + 18 × 2274 = 40960 bytes.
    for (int c = 0; c < 2274; ++c) full.push_back(static_cast<std::int16_t>(c * 7 - 8000));
    struct Step {
        const char* serial;
        std::vector<StbChannel> records;
    };
    std::vector<Step> steps;
    // The steps build on each other: an insert of everything, a second box with a repeated
    // channel, an update of everything, a mix with repeats, a block without records, and mixes for
    // both boxes.
    steps.push_back({kSerial, block(full)});
    steps.push_back({kOther, block({5, 5, 6})});
    steps.push_back({kSerial, block(full)});
    steps.push_back({kSerial, block({-32768, 32767, -8000, 9, -32768, 9, -8000, 10})});
    steps.push_back({kSerial, block({})});
    steps.push_back({kOther, block({6, 7, 5, 8, 7})});
    // The last 1000 known channels in descending order, so the block's order differs from that of
    // their ids; the 1274 that follow lie 3 above known numbers and are all new.
    std::vector<std::int16_t> mixed(full.rbegin(), full.rbegin() + 1000);
    for (int c = 0; c < 1274; ++c) mixed.push_back(static_cast<std::int16_t>(c * 7 - 7997));
    steps.push_back({kSerial, block(mixed)});

    for (const Step& step : steps) {
        // One connection plays both boxes, so its registered serial has to change before the block
        // is sent.
        std::strcpy(g_stbConnections.At(kBox).serials, step.serial);
        ASSERT_EQ(Send(StbAlarmPayload(step.serial, step.records)), "#111\r\n");
        // The reference follows after every step, so both tables hand out their ids in the same
        // order.
        StoreOneByOne(scratch, step.serial, step.records);
    }
    const auto rows = [&](const char* table) {
        return Rows(
            std::string("SELECT CONCAT_WS('|',id,stb_sn,chan_no,dtv_power,mer,ber_prev,ber_post,snr,evm) "
                        "FROM ") +
            table + " ORDER BY id");
    };
    const std::vector<std::string> stored = rows("alarm_stb_chan");
    // Checked by count as well, since two equally wrong tables would compare equal. The first box
    // adds -32768, 32767, 9 and 10 to its two large sets; the other box has 5, 6, 7 and 8.
    EXPECT_EQ(stored.size(), 2274u + 1274u + 4u + 4u);
    EXPECT_EQ(stored, rows("alarm_stb_chan_ref"));
    const auto nextId = [&](const char* table) {
        return Rows(std::string("SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA='") +
                    scratch.name() + "' AND TABLE_NAME='" + table + "'");
    };
    // The rows cannot show ids used up after the last insert; the next id can. It would be higher
    // if updates of existing rows drew new ids.
    EXPECT_EQ(nextId("alarm_stb_chan"), nextId("alarm_stb_chan_ref"));
    EXPECT_TRUE(h.Log().empty());
}

}  // namespace
