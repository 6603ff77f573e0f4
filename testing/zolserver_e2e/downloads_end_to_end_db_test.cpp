// Instruments fetch firmware, channel tables, work orders and autotest projects from the built
// program over its own port, as they write the commands of the shipped definition files; the
// answers come from rows seeded in the test MariaDB's kt090, zol and site databases and are read
// here byte by byte. One service serves every case of the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "le_bytes.h"
#include "platform/codepage.h"
#include "program_run.h"
#include "running_service.h"
#include "shared_service_suite.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;
using testing_support::LeBytes;

std::string N(long long v) { return std::to_string(v); }

std::vector<uint8_t> Raw(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::uint32_t Checksum(const std::string& bytes) {
    std::uint32_t sum = 0;
    for (unsigned char b : bytes) sum += b;
    return 0x55AAu - sum;
}

void PutI64(LeBytes& b, std::size_t at, long long v) {
    b.I32(at, static_cast<std::int32_t>(v & 0xFFFFFFFF));
    b.I32(at + 4, static_cast<std::int32_t>(v >> 32));
}
void PutF64(LeBytes& b, std::size_t at, double v) {
    long long bits;
    std::memcpy(&bits, &v, 8);
    PutI64(b, at, bits);
}

// A definite-length block as the device reads it: the header, then exactly its payload and CR LF.
// The payload, or "<bad block: ...>" with what came instead.
std::string ReadBlock(DeviceClient& d) {
    const std::string head = d.Read(2);
    if (head.size() != 2 || head[0] != '#' || head[1] < '1' || head[1] > '9')
        return "<bad block: " + head + ">";
    const std::string digits = d.Read(static_cast<std::size_t>(head[1] - '0'));
    const std::size_t length = std::stoul(digits);
    const std::string rest = d.Read(length + 2);
    if (rest.size() != length + 2 || rest.substr(length) != "\r\n")
        return "<bad block: " + head + digits + rest + ">";
    return rest.substr(0, length);
}

class DownloadsEndToEnd : public testing_support::SharedServiceSuite<DownloadsEndToEnd> {
    friend class testing_support::SharedServiceSuite<DownloadsEndToEnd>;

protected:
    static void ChooseIds() {
        const long pid = static_cast<long>(getpid());
        base_ = 7000000 + (pid % 1000) * 1000;
        kt310Type_ = 5000 + static_cast<int>(pid % 1000) * 3;
        suffix_ = N(pid % 1000000);
        userA_ = "dla" + suffix_;
        userB_ = "dlb" + suffix_;
        category_ = "DL" + suffix_;
    }

    // The value of `sql` once it is `want`: the follow-up that moves a status runs on the main
    // thread after the answer went out, so it may end after the device read the answer.
    static std::string Becomes(const std::string& sql, const std::string& want) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        std::string value = One(sql);
        while (value != want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            value = One(sql);
        }
        return value;
    }

    // Ids of this run: work orders, projects, items and rows live at base_ + an offset.
    static long long Id(int offset) { return base_ + offset; }
    static std::string Serial(int device, int type) {
        char text[32];
        std::snprintf(text, sizeof text, "9%06ld%01d%08d", static_cast<long>(getpid() % 1000000), device,
                      type);
        return text;
    }

    static bool Seed() {
        const std::string t = N(kt310Type_);
        // Named as the devices classify themselves: a device confirms a type, it never renames one.
        bool ok = Run("INSERT INTO kt090.card_type VALUES ('" + t + "','" + category_ +
                      "','0','slm','KT310','1'),('" + N(kt310Type_ + 1) + "','" + category_ +
                      "','0','site','RX9','1')");
        ok = ok && Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + userA_ + "','pw',1),('" + userB_ +
                       "','pw2',1),('dlc" + suffix_ + "','pw3',0),('" + LongUser() + "','pw4',1)");
        ok = ok && Run("INSERT INTO kt090.c_cmts_hist_span VALUES (300,60)");
        ok = ok && Run("INSERT INTO zol.firmware(type,version,path) VALUES ('" + category_ +
                       "','V2.5','/fw/" + category_ + ".bin')");
        // Channel tables: template TA (its listed text holds a comma) with two channels, TB
        // without, user table UA with channels of kinds 1 and 3.
        ok = ok &&
             Run("INSERT INTO zol.channel_data(id,parentid,item,value1,value3,value4,value5,value6,value7,"
                 "value8,value9,value10) VALUES (" +
                 N(Id(1)) + ",0,1100,'TA','x,y','1','2','3','4','5','6','7'),(" + N(Id(2)) +
                 ",0,1100,'TB','z','0','0','0','0','0','0','0'),(" + N(Id(3)) +
                 ",0,1300,'UA','u','11','12','13','14','15','16','17')");
        ok = ok &&
             Run("INSERT INTO zol.channel_data(id,parentid,item,value1,value2,value3,value4,value5,value6,"
                 "value7,value8,value13) VALUES (" +
                 N(Id(4)) + "," + N(Id(1)) + ",1000,'5','S1234567','3','4','5','70000','2','8','13'),(" +
                 N(Id(5)) + "," + N(Id(1)) + ",1000,'6','S2','0','0','0','1','2','0','0')");
        std::string userRow = "INSERT INTO zol.channel_data(id,parentid,item";
        for (int k = 1; k <= 31; ++k) userRow += ",value" + N(k);
        userRow += ") VALUES (" + N(Id(6)) + "," + N(Id(3)) + ",1200";
        for (int k = 1; k <= 31; ++k) userRow += k == 2 ? ",'U1'" : k == 5 ? ",'1'" : ",'" + N(k) + "'";
        userRow += "),(" + N(Id(7)) + "," + N(Id(3)) + ",1200";
        for (int k = 1; k <= 31; ++k) userRow += k == 2 ? ",'U2'" : k == 5 ? ",'3'" : ",'" + N(k * 2) + "'";
        userRow += ")";
        ok = ok && Run(userRow);

        // 103 work orders of user A: 101 assigned (state 2), the newest first by id, so that the
        // list's order and cut show; X (A finished, B closed) and Y (A finished, B in work) are
        // the oldest.
        std::string orders = "INSERT INTO zol.workorder(id,name,createtime,status) VALUES ";
        std::string assignments = "INSERT INTO zol.wrk_user_status(wrk_id,user,status) VALUES ";
        for (int i = 0; i <= 100; ++i) {
            const std::string name = i == 60   ? "Line, A"
                                     : i == 61 ? "abcdefghijklmnopqrstuvwxy"
                                               : "WO" + N(i);
            char when[32];
            std::snprintf(when, sizeof when, "2021-01-01 %02d:%02d:00", (200 - i) / 60, (200 - i) % 60);
            const char* open = i == 0 ? "(" : ",(";
            orders.append(open).append(N(Id(100 + i))).append(",'" + name + "','" + when + "',1)");
            assignments.append(open).append(N(Id(100 + i))).append(",'" + userA_ + "',2)");
        }
        orders += ",(" + N(Id(300)) + ",'X','2019-01-01 00:00:00',1),(" + N(Id(301)) +
                  ",'Y','2019-06-01 09:05:03',1)";
        assignments += ",(" + N(Id(300)) + ",'" + userA_ + "',5),(" + N(Id(300)) + ",'" + userB_ + "',6),(" +
                       N(Id(301)) + ",'" + userA_ + "',5),(" + N(Id(301)) + ",'" + userB_ + "',3)";
        ok = ok && Run(orders) && Run(assignments);
        // Work order W (id base+150) has the projects P1 and P4, and a project without a row.
        ok = ok && Run("UPDATE zol.workorder SET status=4, createtime='2023-07-04 09:30:15' WHERE id=" +
                       N(Id(150)));
        ok = ok &&
             Run("INSERT INTO zol.wrk_prj_relate(wrk_id,prj_id) VALUES (" + N(Id(150)) + "," + N(Id(400)) +
                 "),(" + N(Id(150)) + "," + N(Id(404)) + "),(" + N(Id(150)) + "," + N(Id(405)) + ")");
        ok = ok &&
             Run("INSERT INTO zol.autotest(id,name,createtime,addr_id,chan_id,limit_id,test_times) VALUES (" +
                 N(Id(400)) + ",'Proj one','2024-01-02 08:07:06'," + N(Id(410)) + "," + N(Id(420)) + "," +
                 N(Id(430)) + ",4),(" + N(Id(404)) + ",'Proj four','2024-02-02 10:00:00',NULL,NULL,NULL,2)");
        ok = ok && Run("INSERT INTO zol.address(id,name) VALUES (" + N(Id(410)) + ",'Hub A')");
        ok = ok && Run("INSERT INTO zol.autotest_data(id,parentid,item,value1) VALUES (" + N(Id(430)) +
                       ",0,2200,'LimitA')");
        // Every row gets an id of this suite's range: an id the server numbers can fall in another
        // suite's range, whose clean-up would then delete it.
        ok = ok && Run("INSERT INTO "
                       "zol.autotest_data(id,parentid,item,value1,value2,value3,value4,value5,value6,value10,"
                       "value11) VALUES (" +
                       N(Id(431)) + "," + N(Id(430)) + ",2300,'3','L1','1','4','dB','1.5','10','2.5')");
        ok = ok &&
             Run("INSERT INTO zol.autotest_data(id,parentid,item,value1,value4,value5,value6,value7,value8,"
                 "value9,value10) VALUES (" +
                 N(Id(420)) + ",0,1300,'PlanA','4','5','6','7','8','9','10')");
        ok = ok &&
             Run("INSERT INTO zol.autotest_data(id,parentid,item,value1,value2,value3,value5,value6,value7,"
                 "value8,value9,value31) VALUES (" +
                 N(Id(421)) + "," + N(Id(420)) + ",1200,'1','C1','3','3','6','7','8','9','31')");
        ok = ok && Run("INSERT INTO zol.autotest_item_chan(prj_id,chan_id,scan,cons) VALUES (" + N(Id(400)) +
                       "," + N(Id(421)) + ",b'1',b'1')");
        ok = ok && Run("INSERT INTO zol.autotest_item_spec(prj_id,spec_param) VALUES (" + N(Id(400)) + "," +
                       N(Id(440)) + ")");
        std::string spectrum = "INSERT INTO zol.autotest_data(id,parentid,item";
        for (int k = 2; k <= 12; ++k) spectrum += ",value" + N(k);
        spectrum += ") VALUES (" + N(Id(440)) + ",0,1400";
        for (int k = 2; k <= 12; ++k) spectrum += ",'" + N(k) + "'";
        ok = ok && Run(spectrum + ")");

        // An RX9 work order R with project Q: item I1 a power meter, I2 an antenna-feeder test.
        ok = ok && Run("INSERT INTO site.workorder(id,name,createtime,status) VALUES (" + N(Id(500)) +
                       ",'R','2022-02-02 02:02:02',1)");
        ok = ok && Run("INSERT INTO site.wrk_user_status(wrk_id,user,status) VALUES (" + N(Id(500)) + ",'" +
                       userA_ + "',3)");
        ok = ok && Run("INSERT INTO site.wrk_prj_relate(wrk_id,prj_id) VALUES (" + N(Id(500)) + "," +
                       N(Id(510)) + ")");
        ok = ok && Run("INSERT INTO site.autotest(id,name,createtime,test_times) VALUES (" + N(Id(510)) +
                       ",'Q','2023-07-04 09:30:15',1)");
        ok = ok && Run("INSERT INTO site.autotest_item(id,prj_id,status,type) VALUES (" + N(Id(511)) + "," +
                       N(Id(510)) + ",0,1),(" + N(Id(512)) + "," + N(Id(510)) + ",1,0)");
        ok = ok && Run("INSERT INTO site.autotest_item_pm(item_id,mode,freqCenter,averageTimes) VALUES (" +
                       N(Id(511)) + ",2,5000000000,16)");
        ok = ok &&
             Run("INSERT INTO site.autotest_item_site(item_id,ch,point,freqStart,distStart,cableName,vFactor,"
                 "calEnable) VALUES (" +
                 N(Id(512)) + ",1,2,1000000,0.5,'RG6',66,1)");
        ok = ok && Run("INSERT INTO site.limits(id,item_id,nEnable,nType,nValue) VALUES (" + N(Id(520)) +
                       "," + N(Id(512)) + ",1,2,-30)");
        ok = ok && Run("INSERT INTO site.limit_meas(lmt_id,bEnable,dBeginStimulus,nEndAmplitude) VALUES (" +
                       N(Id(520)) + ",1,2.5,-7)");
        return ok;
    }
    static void RemoveRows() {
        const std::string lo = N(base_);
        const std::string hi = N(base_ + 999);
        const std::string range = " BETWEEN " + lo + " AND " + hi;
        Run("DELETE FROM kt090.card_type WHERE Id IN ('" + N(kt310Type_) + "','" + N(kt310Type_ + 1) +
            "');DELETE FROM kt090.user WHERE id LIKE 'dl_" + suffix_ +
            "%';DELETE FROM kt090.c_cmts_hist_span;" + "DELETE FROM zol.firmware WHERE type='" + category_ +
            "';DELETE FROM zol.channel_data WHERE item IN " +
            "(1000,1100,1200,1300);DELETE FROM zol.workorder WHERE id" + range +
            ";DELETE FROM zol.wrk_user_status WHERE wrk_id" + range +
            ";DELETE FROM zol.wrk_prj_relate WHERE wrk_id" + range + ";DELETE FROM zol.autotest WHERE id" +
            range + ";DELETE FROM zol.address WHERE id" + range + ";DELETE FROM zol.autotest_data WHERE id" +
            range + " OR parentid" + range + ";DELETE FROM zol.autotest_item_chan WHERE prj_id" + range +
            ";DELETE FROM zol.autotest_item_spec WHERE prj_id" + range +
            ";DELETE FROM site.workorder WHERE id" + range +
            ";DELETE FROM site.wrk_user_status WHERE wrk_id" + range +
            ";DELETE FROM site.wrk_prj_relate WHERE wrk_id" + range + ";DELETE FROM site.autotest WHERE id" +
            range + ";DELETE FROM site.autotest_item WHERE id" + range +
            ";DELETE FROM site.autotest_item_pm WHERE item_id" + range +
            ";DELETE FROM site.autotest_item_site WHERE item_id" + range +
            ";DELETE FROM site.limits WHERE item_id" + range + ";DELETE FROM site.limit_meas WHERE lmt_id" +
            range + ";DELETE FROM zol.dev_list WHERE sz_sn LIKE '9" + Serial(0, 0).substr(1, 6) + "%'");
    }

    // A user id of the full 19 bytes.
    static std::string LongUser() { return ("dld" + suffix_ + "xxxxxxxxxxxxxxxxxxx").substr(0, 19); }

    // Connects, classifies and registers device `device` of the family `word` ("slm", "site").
    void Register(DeviceClient& d, int device, const std::string& word) {
        const int type = word == "slm" ? kt310Type_ : kt310Type_ + 1;
        ASSERT_TRUE(d.Connect(service_->ports().kt310));
        ASSERT_EQ(d.Ask("ZOLInstrument:CLASs " + N(type) + "," + category_ + "," + word), kOne);
        ASSERT_EQ(d.Ask("ZOLI:REG Pelmora," + word + "," + Serial(device, type) + ",V1"), kOne);
    }
    // Registers and checks user A with its password.
    void SignIn(DeviceClient& d, int device, const std::string& word) {
        Register(d, device, word);
        ASSERT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + userA_ + ",pw"), kOne);
    }

    static long long base_;
    static int kt310Type_;
    static std::string suffix_;
    static std::string userA_;
    static std::string userB_;
    static std::string category_;
};

long long DownloadsEndToEnd::base_ = 0;
int DownloadsEndToEnd::kt310Type_ = 0;
std::string DownloadsEndToEnd::suffix_;
std::string DownloadsEndToEnd::userA_;
std::string DownloadsEndToEnd::userB_;
std::string DownloadsEndToEnd::category_;

TEST_F(DownloadsEndToEnd, FirmwareTimingAndPortAreTextBlocks) {
    DeviceClient d;
    Register(d, 1, "slm");
    ASSERT_TRUE(d.Write("ZOLInstrument:UPGRade:VERSion?\r\n"));
    EXPECT_EQ(ReadBlock(d), "V2.5");
    ASSERT_TRUE(d.Write("ZOLInstrument:UPGRade:PATH?\r\n"));
    EXPECT_EQ(ReadBlock(d), "/fw/" + category_ + ".bin");
    ASSERT_TRUE(d.Write("ZOLInstrument:CCMTs:TIMing?\r\n"));
    EXPECT_EQ(ReadBlock(d), "300,60");
    // No key file beside the program: the default port.
    EXPECT_EQ(d.Ask("ZOLInstrument:HTTP:PORT?", 7), "#1280\r\n");
}

TEST_F(DownloadsEndToEnd, ChannelTableListsAndTables) {
    DeviceClient d;
    Register(d, 2, "slm");
    ASSERT_TRUE(d.Write("ZOLInstrument:CHANnel:TEMPlate:NAMes?\r\n"));
    // The comma inside TA's text is sent as the full-width comma (GBK A3 AC).
    EXPECT_EQ(ReadBlock(d), "TA,x\xA3\xACy,TB,z");
    ASSERT_TRUE(d.Write("ZOLInstrument:CHANnel:USER:NAMes?\r\n"));
    EXPECT_EQ(ReadBlock(d), "UA,u");

    ASSERT_TRUE(d.Write("ZOLInstrument:CHANnel:TEMPlate:DATA? TA\r\n"));
    const std::string ta = ReadBlock(d);
    LeBytes want(240 + 2 * 92);
    want.I32(0, 300).I32(4, 2);
    for (int i = 0; i < 7; ++i) want.I32(8 + 4 * static_cast<std::size_t>(i), i + 1);
    want.I32(236, 5).Bytes(240, Raw("S1234")).I32(248, 3).I32(252, 4).I32(256, 5).I16(260, 2).I16(262, 4464);
    want.I32(264, 8).I32(284, 13);
    want.I32(328, 6).Bytes(332, Raw("S2")).I16(352, 2).I16(354, 1);
    want.I32(420, static_cast<std::int32_t>(Checksum(want.str().substr(0, 420))));
    EXPECT_EQ(ta, want.str());

    ASSERT_TRUE(d.Write("ZOLInstrument:CHANnel:TEMPlate:DATA? TB\r\n"));
    LeBytes empty(240);
    empty.I32(0, 300).I32(236, 21885);
    EXPECT_EQ(ReadBlock(d), empty.str());

    ASSERT_TRUE(d.Write("ZOLInstrument:CHANnel:USER:DATA? UA\r\n"));
    const std::string ua = ReadBlock(d);
    LeBytes user(240 + 2 * 148);
    user.I32(0, 200).I32(4, 2);
    const int head[7] = {11, 12, 13, 14, 15, 17, 16};
    for (int i = 0; i < 7; ++i) user.I32(8 + 4 * static_cast<std::size_t>(i), head[i]);
    std::size_t r = 236;
    user.I32(r, 1).Bytes(r + 4, Raw("U1")).I32(r + 12, 3).I32(r + 16, 1).I32(r + 20, 6).I32(r + 24, 7);
    user.I32(r + 28, 8).I32(r + 32, 9).I32(r + 36, 4).I32(r + 40, 10).I32(r + 44, 12).I32(r + 48, 11);
    for (int k = 13; k <= 30; ++k)
        user.I16(r + 52 + 2 * static_cast<std::size_t>(k - 13), static_cast<int16_t>(k));
    user.I32(r + 108, 31);
    r += 148;
    user.I32(r, 2).Bytes(r + 4, Raw("U2")).I32(r + 12, 6).I32(r + 16, 3).I32(r + 20, 12).I32(r + 24, 14);
    user.I32(r + 28, 16).I32(r + 32, 18).I32(r + 36, 8).I32(r + 44, 1).I32(r + 108, 62);
    user.I32(532, static_cast<std::int32_t>(Checksum(user.str().substr(0, 532))));
    EXPECT_EQ(ua, user.str());

    // A name without a table: nothing to send.
    EXPECT_EQ(d.Ask("ZOLInstrument:CHANnel:USER:DATA? nosuch"), kOne);
}

TEST_F(DownloadsEndToEnd, WorkOrderListGivesTheHundredOldestAndClosesTheFinished) {
    DeviceClient d;
    SignIn(d, 3, "slm");
    ASSERT_TRUE(d.Write("ZOLInstrument:WORKorder:NAMes? " + userA_ + "\r\n"));
    const std::string list = ReadBlock(d);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(list.substr(start, comma - start));
    fields.push_back(list.substr(start));
    ASSERT_EQ(fields.size(), 300u) << list.substr(0, 200);
    EXPECT_EQ(fields[0], N(Id(300)));
    EXPECT_EQ(fields[1], "X");
    EXPECT_EQ(fields[2], "6");
    EXPECT_EQ(fields[3], N(Id(301)));
    EXPECT_EQ(fields[5], "6");
    // Then the assigned ones from the oldest (the highest id) on.
    EXPECT_EQ(fields[6], N(Id(200)));
    EXPECT_EQ(fields[8], "2");
    // W (base+150) was made the newest: it is cut with the two newest of the others.
    EXPECT_EQ(fields[297], N(Id(102)));
    EXPECT_EQ(list.find(N(Id(101)) + ","), std::string::npos);
    EXPECT_EQ(list.find(N(Id(150)) + ","), std::string::npos);
    EXPECT_NE(list.find(N(Id(160)) + ",Line\xA3\xAC A,2"), std::string::npos);
    EXPECT_NE(list.find(N(Id(161)) + ",abcdefghijklmnopqrs,2"), std::string::npos);

    // After the list: the finished assignments are closed; X has no other open one, Y has. Y's
    // assignment is the follow-up's last write.
    const std::string userIs = " AND user='" + userA_ + "'";
    EXPECT_EQ(Becomes("SELECT status FROM zol.wrk_user_status WHERE wrk_id=" + N(Id(301)) + userIs, "6"),
              "6");
    EXPECT_EQ(One("SELECT status FROM zol.wrk_user_status WHERE wrk_id=" + N(Id(300)) + userIs), "6");
    EXPECT_EQ(One("SELECT status FROM zol.workorder WHERE id=" + N(Id(300))), "6");
    EXPECT_EQ(One("SELECT status FROM zol.workorder WHERE id=" + N(Id(301))), "1");
}

TEST_F(DownloadsEndToEnd, WorkOrderDataMovesTheAssignmentToWorkAndAdmitsUploads) {
    DeviceClient d;
    SignIn(d, 4, "slm");
    const std::string w = N(Id(150));
    // Before the data was fetched the assignment is not in work: no upload.
    EXPECT_EQ(d.Ask("ZOLInstrument:PUSH:MEASurement " + userA_ + "," + w + "," + N(Id(400))), kZero);
    ASSERT_TRUE(d.Write("ZOLInstrument:WORKorder:DATA? " + userA_ + "," + w + "\r\n"));
    const std::string data = ReadBlock(d);
    LeBytes want(984 + 3 * 836);
    want.I32(0, 200).I32(4, static_cast<std::int32_t>(Id(150))).I32(8, 4).Bytes(32, Raw(userA_));
    want.I32(72, 20230704).I32(76, 93015).I32(80, 3);
    want.I32(984, static_cast<std::int32_t>(Id(400))).Bytes(988, Raw("Proj one")).I32(984 + 28, 4);
    want.I32(1820, static_cast<std::int32_t>(Id(404))).Bytes(1824, Raw("Proj four")).I32(1820 + 28, 2);
    EXPECT_EQ(data, want.str());
    EXPECT_EQ(
        Becomes("SELECT status FROM zol.wrk_user_status WHERE wrk_id=" + w + " AND user='" + userA_ + "'",
                "3"),
        "3");
    EXPECT_EQ(d.Ask("ZOLInstrument:PUSH:MEASurement " + userA_ + "," + w + "," + N(Id(400))), kOne);
    // A project that is not one of the work order's.
    EXPECT_EQ(d.Ask("ZOLInstrument:PUSH:MEASurement " + userA_ + "," + w + "," + N(Id(510))), kZero);
    // An unknown work order: nothing to send.
    EXPECT_EQ(d.Ask("ZOLInstrument:WORKorder:DATA? " + userA_ + "," + N(Id(999))), kOne);
}

TEST_F(DownloadsEndToEnd, Kt310ProjectByteForByte) {
    DeviceClient d;
    SignIn(d, 5, "slm");
    ASSERT_TRUE(
        d.Write("ZOLInstrument:PROJect:DATA? " + userA_ + "," + N(Id(150)) + "," + N(Id(400)) + "\r\n"));
    const std::string project = ReadBlock(d);
    LeBytes want(1780 + 160 + 148 + 3 * 408);
    want.I32(0, 200)
        .I32(4, static_cast<std::int32_t>(Id(400)))
        .Bytes(32, Raw(userA_))
        .Bytes(72, Raw("Hub A"));
    want.I32(124, 20240102).I32(128, 80706).I32(132, 1).Bytes(136, Raw("LimitA")).Bytes(156, Raw("PlanA"));
    want.I32(168, 3).U8(172, 4).U8(173, 27).U8(174, 1);
    want.I32(1328, 1000).I32(1332, 1).I32(1536, 235 + 1);
    want.Bytes(1540, Raw("L1"))
        .I32(1572, 3)
        .I32(1576, 1)
        .I32(1580, 4)
        .F32(1584, 1.5f)
        .I32(1600, 10)
        .F32(1604, 2.5f);
    want.Bytes(1692, Raw("dB"));
    const std::size_t s = 1700;
    want.I32(s, 200).I32(s + 4, 1);
    const int plan[7] = {4, 5, 6, 7, 8, 10, 9};
    for (int i = 0; i < 7; ++i) want.I32(s + 8 + 4 * static_cast<std::size_t>(i), plan[i]);
    const std::size_t c = s + 236;
    want.I32(c, 1).Bytes(c + 4, Raw("C1")).I32(c + 12, 3).I32(c + 16, 3).I32(c + 20, 6).I32(c + 24, 7);
    want.I32(c + 28, 8).I32(c + 32, 9).I32(c + 36, 0x40 | 0x200).I32(c + 44, 1).I32(c + 108, 31);
    want.I32(c + 148, static_cast<std::int32_t>(Checksum(want.str().substr(s, 236 + 148))));
    const std::size_t items = c + 152;
    want.I32(items, 4).I32(items + 408, 27).I32(items + 816, 1);
    for (int k = 2; k <= 12; ++k) want.I32(items + 816 + 8 + 4 * static_cast<std::size_t>(k - 2), k);
    EXPECT_EQ(project.size(), want.str().size());
    EXPECT_EQ(project, want.str());
}

TEST_F(DownloadsEndToEnd, Rx9ProjectPlacesEachSettingOnItsOwnItem) {
    DeviceClient d;
    SignIn(d, 6, "site");
    ASSERT_TRUE(
        d.Write("ZOLInstrument:PROJect:DATA? " + userA_ + "," + N(Id(500)) + "," + N(Id(510)) + "\r\n"));
    const std::string project = ReadBlock(d);
    LeBytes want(636 + 2 * 4012);
    want.I32(0, 200).I32(4, static_cast<std::int32_t>(Id(510))).Bytes(32, Raw(userA_));
    want.I32(124, 20230704).I32(128, 93015).I32(132, 2);
    // Row 0, item I1 of type 1: its power-meter settings, though the antenna-feeder ones come first.
    std::size_t r = 636;
    want.I32(r, static_cast<std::int32_t>(Id(511))).I32(r + 4, 0).I32(r + 8, 1).U8(r + 12, 2);
    PutI64(want, r + 16, 5000000000LL);
    want.I32(r + 12 + 28, 16);
    r += 4012;
    want.I32(r, static_cast<std::int32_t>(Id(512))).I32(r + 4, 1).I32(r + 8, 0);
    const std::size_t a = r + 12;
    want.U8(a, 1).U8(a + 1, 2);
    PutI64(want, a + 4, 1000000);
    PutF64(want, a + 40, 0.5);
    want.Bytes(a + 56, Raw("RG6")).I32(a + 88, 66).U8(a + 92, 1);
    want.U8(a + 348, 1).U8(a + 349, 2).I32(a + 352, -30).U8(a + 356, 1);
    PutF64(want, a + 360, 2.5);
    want.I32(a + 380, -7);
    EXPECT_EQ(project, want.str());
    // The RX9 upload admission reads the site assignment, which is in work.
    EXPECT_EQ(d.Ask("ZOLInstrument:PUSH:SITE " + userA_ + "," + N(Id(500)) + "," + N(Id(510))), kOne);
}

TEST_F(DownloadsEndToEnd, Refusals) {
    {
        // Not registered: refused and closed.
        DeviceClient d;
        ASSERT_TRUE(d.Connect(service_->ports().kt310));
        EXPECT_EQ(d.Ask("ZOLInstrument:UPGRade:VERSion?"), kZero);
        EXPECT_TRUE(d.ClosedByService());
    }
    {
        // Another family: refused, and the connection goes on.
        DeviceClient d;
        Register(d, 7, "site");
        EXPECT_EQ(d.Ask("ZOLInstrument:UPGRade:VERSion?"), kZero);
        ASSERT_TRUE(d.Write("ZOLInstrument:CCMTs:TIMing?\r\n"));
        EXPECT_EQ(ReadBlock(d), "300,60");
    }
    {
        DeviceClient d;
        Register(d, 8, "slm");
        // Before any user check, and for a wrong password, nothing is served.
        EXPECT_EQ(d.Ask("ZOLInstrument:WORKorder:NAMes? " + userA_), kZero);
        EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + userA_ + ",wrong"), kZero);
        EXPECT_EQ(d.Ask("ZOLInstrument:WORKorder:NAMes? " + userA_), kZero);
        EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + userA_ + ",pw"), kOne);
        // Another user's id than the checked one.
        EXPECT_EQ(d.Ask("ZOLInstrument:WORKorder:DATA? " + userB_ + "," + N(Id(150))), kZero);
        EXPECT_EQ(d.Ask("ZOLInstrument:PROJect:DATA? " + userB_ + "," + N(Id(150)) + "," + N(Id(400))),
                  kZero);
        EXPECT_TRUE(service_->Logged("没有在本连接通过同步数据用户核查"));
        // A project that is not the work order's: nothing to send.
        EXPECT_EQ(d.Ask("ZOLInstrument:PROJect:DATA? " + userA_ + "," + N(Id(150)) + "," + N(Id(510))), kOne);
        // A disabled user is not accepted.
        EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER dlc" + suffix_ + ",pw3"), kZero);
        // A user id longer than its 19 bytes is refused, never cut to match the user it begins with.
        EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + LongUser() + ",pw4"), kOne);
        EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + LongUser() + "zz,pw4"), kZero);
    }
}

}  // namespace
