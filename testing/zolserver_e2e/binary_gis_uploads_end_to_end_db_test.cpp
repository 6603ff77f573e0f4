// Instruments upload GIS CSV histories, RX9 BIN histories and C-CMTS record lists to the built
// program after their push requests: every record is read back from the test MariaDB row by
// row, the device hears at most one answer, the same RX9 file again is answered as stored and
// adds no row. One service serves every case of the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "history_upload_bytes.h"
#include "running_service.h"
#include "shared_service_suite.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;

std::string N(long long v) { return std::to_string(v); }

// The static hooks are called by the base class, which needs the friend declaration to reach them.
// Devices below 5 act as KT310 and those from 5 up as RX9; each case takes device numbers that no
// other case uses, so rows can be told apart by device while the service and the tables are
// shared.
class BinaryGisUploadsEndToEnd : public testing_support::SharedServiceSuite<BinaryGisUploadsEndToEnd> {
    friend class testing_support::SharedServiceSuite<BinaryGisUploadsEndToEnd>;

protected:
    // The ids come from the process id. For 4321, base_ is 9000000 + 321 * 1000 = 9321000, type_
    // is 7000 + 321 * 3 = 7963 and user_ is "bin4321". The steps of 1000 and 3 leave room for the
    // ids counted up from each: base_ + 1 is the project and type_ + 1 the RX9 card type.
    static void ChooseIds() {
        const long pid = static_cast<long>(getpid());
        base_ = 9000000 + (pid % 1000) * 1000;
        type_ = 7000 + static_cast<int>(pid % 1000) * 3;
        user_ = "bin" + N(pid % 1000000);
    }
    // Stops at the first insert that fails, and the service is then not started. The work order
    // base_ begins with status 3, the value with which a SITE push is accepted.
    static bool Seed() {
        return Run("INSERT INTO kt090.card_type VALUES ('" + N(type_) +
                   "','KT310','0','slm','KT310','1'),('" + N(type_ + 1) + "','RX9','0','site','RX9','1')") &&
               Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + user_ + "','pw',1)") &&
               Run("INSERT INTO site.wrk_user_status(wrk_id,user,status) VALUES (" + N(base_) + ",'" + user_ +
                   "',3)") &&
               Run("INSERT INTO site.wrk_prj_relate(wrk_id,prj_id) VALUES (" + N(base_) + "," + N(base_ + 1) +
                   ")");
    }

    // Sixteen characters: '9', six digits of the process id, one digit for the device and eight
    // for the card type. Process 4321 gives device 1 "9004321100007963" and device 5
    // "9004321500007964". `device` must stay a single digit to keep that length.
    static std::string Serial(int device) {
        char text[32];
        std::snprintf(text, sizeof text, "9%06ld%01d%08d", static_cast<long>(getpid() % 1000000), device,
                      type_ + (device >= 5 ? 1 : 0));
        return text;
    }
    static std::string Device(int device) {
        return One("SELECT id FROM zol.dev_list WHERE sz_sn='" + Serial(device) + "'");
    }
    static void RemoveRows() {
        // Covers base_ to base_ + 999, the whole block of ids that ChooseIds sets aside for this
        // process.
        const std::string range = " BETWEEN " + N(base_) + " AND " + N(base_ + 999);
        // One text of several statements, which ends at the first that fails. The devices are
        // matched by '9' and the six process digits of their serials, whatever their device number
        // and type.
        Run("DELETE FROM kt090.card_type WHERE id IN ('" + N(type_) + "','" + N(type_ + 1) +
            "');DELETE FROM kt090.user WHERE id='" + user_ +
            "';DELETE FROM site.wrk_user_status WHERE wrk_id" + range +
            ";DELETE FROM site.wrk_prj_relate WHERE wrk_id" + range +
            ";DELETE FROM site.history WHERE wrk_id" + range +
            ";DELETE FROM zol.gishistory WHERE operatorid='" + user_ +
            "';DELETE FROM zol.dev_list WHERE sz_sn LIKE '9" + Serial(0).substr(1, 6) + "%'");
    }

    // Connects and registers device `device` (5 and above: an RX9) with its user checked.
    void SignIn(DeviceClient& d, int device) {
        const bool rx9 = device >= 5;
        const std::string type = N(type_ + (rx9 ? 1 : 0));
        // A failed ASSERT in this helper ends only the helper; the case that called it goes on.
        ASSERT_TRUE(d.Connect(service_->ports().kt310));
        // Type number, model and the last word must repeat a card_type row from Seed: type_ with
        // KT310 and slm, or type_ + 1 with RX9 and site.
        ASSERT_EQ(d.Ask("ZOLInstrument:CLASs " + type + "," + (rx9 ? "RX9" : "KT310") + "," +
                        (rx9 ? "site" : "slm")),
                  kOne);
        ASSERT_EQ(d.Ask(std::string("ZOLI:REG Pelmora,") + (rx9 ? "site," : "slm,") + Serial(device) + ",V1"),
                  kOne);
        ASSERT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne);
    }
    // No second answer: the answer to a later command is the next bytes the device reads.
    void NothingMore(DeviceClient& d) { EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne); }

    // A small GIS history with one node row, which carries `smid`, and two channel rows. The
    // channel rows hold the special cases: a power with a '>' before it, and "--.-" for no
    // reading.
    std::string GisFile(const std::string& smid) const {
        const char* lines[] = {"<Version>,V1.0.2.0",
                               "Machine Type,KT3100",
                               "Serial Num,KT31",
                               "Operator ID,",
                               "Date,2024/3/5",
                               "Time,9:5:0",
                               "Latitude,31.2",
                               "Level Unit,dBmV",
                               "",
                               "[Content]",
                               "Gis Information",
                               "Digital Channel Test",
                               "",
                               "[Gis Information]",
                               "SMID,CODE,ADDRESS"};
        std::string text;
        // Only the operator line gets the user's name after its comma. The cases and RemoveRows
        // find the stored uploads by that operatorid.
        for (const char* l : lines)
            text += std::string(l) + (std::string(l) == "Operator ID," ? user_ : "") + "\r\n";
        text += smid + ",N-7,江边路\r\n\r\n[Digital Channel Test]\r\nNo.,Ch,Freq (MHz),Power (dBmV),QLTY\r\n";
        text += "1,D1,4.1,>60.5,PASS\r\n2,D2,474.25,--.-,FAIL\r\n\r\n";
        return text;
    }

    // base_ serves as the work order's wrk_id and base_ + 1 as its project's prj_id, in the seeded
    // rows and in the push requests alike.
    static long long base_;
    static int type_;
    static std::string user_;
};

long long BinaryGisUploadsEndToEnd::base_ = 0;
int BinaryGisUploadsEndToEnd::type_ = 0;
std::string BinaryGisUploadsEndToEnd::user_;

TEST_F(BinaryGisUploadsEndToEnd, AGisUploadIsStoredRowByRowAndAnsweredOnce) {
    DeviceClient d;
    SignIn(d, 1);
    ASSERT_EQ(d.Ask("ZOLInstrument:PUSH:GIS " + user_ + ",node"), kOne);
    ASSERT_TRUE(d.Write(Block(GisFile("12345"))));
    // Six bytes is the length of either answer, "#111" or "#110" with CR LF.
    EXPECT_EQ(d.Read(6), kOne);
    NothingMore(d);
    const std::string id =
        One("SELECT id FROM zol.gishistory WHERE operatorid='" + user_ + "' AND dev_id=" + Device(1));
    // The file's "2024/3/5" and "9:5:0" are expected as one padded date and time.
    EXPECT_EQ(
        One("SELECT CONCAT_WS(',',smid,code,address,test_datetime,latitude,levelunit) FROM zol.gishistory "
            "WHERE id=" +
            id),
        "12345,N-7,江边路,2024-03-05 09:05:00,31.2,dBmV");
    // CONCAT_WS skips NULL arguments, so IFNULL turns them into a visible 'N'. In the first row
    // 4.1 MHz is read back as 4100000, and ">60.5" in dBmV as status 1 and 120.5, which is 60
    // more. In the second "--.-" leaves both status and power NULL.
    EXPECT_EQ(All("SELECT CONCAT_WS(',',channame,freq,IFNULL(power_status,'N'),IFNULL(power,'N'),qlty) FROM "
                  "zol.gishistdata_310_chtest_d WHERE hist_id=" +
                  id + " ORDER BY id"),
              (std::vector<std::string>{"D1,4100000,1,120.500000,PASS", "D2,474250000,N,N,FAIL"}));

    // A node section without its data row refuses the upload, and nothing of it is stored.
    const std::string before = One("SELECT COUNT(*) FROM zol.gishistory WHERE operatorid='" + user_ + "'");
    std::string noRow = GisFile("1");
    // Takes out the data row and leaves the section's title and column line in place.
    noRow.replace(noRow.find("1,N-7,江边路\r\n"), std::string("1,N-7,江边路\r\n").size(), "");
    ASSERT_EQ(d.Ask("ZOLInstrument:PUSH:GIS " + user_ + ",node"), kOne);
    ASSERT_TRUE(d.Write(Block(noRow)));
    EXPECT_EQ(d.Read(6), kZero);
    NothingMore(d);
    // Compared with the count taken before, not with zero, because the row of the first upload is
    // still there.
    EXPECT_EQ(One("SELECT COUNT(*) FROM zol.gishistory WHERE operatorid='" + user_ + "'"), before);
}

TEST_F(BinaryGisUploadsEndToEnd, AnRx9UploadOfEveryPointCountIsStoredAndTheSameFileAgainAddsNothing) {
    testing_support::Rx9UploadContent upload;
    // One sweep for each point code from 0 to 4, each with a single failure entry; hence the five
    // site rows and five failure rows expected below.
    for (std::uint8_t code = 0; code < 5; ++code) {
        testing_support::Rx9Record r;
        r.s.pointCode = code;
        // A different base for each sweep tells the wave rows apart: the sweep with code 2 is read
        // back with data1 = 2 in its iq 0 row and 2.125 in its iq 1 row.
        r.s.waveBase = code;
        r.s.fails = {{7, -100 - code}};
        upload.records.push_back(r);
    }
    // With `sweep` false the record is a power meter reading, which is expected in histdata_pm and
    // not among the site rows.
    testing_support::Rx9Record meter;
    meter.sweep = false;
    meter.p = {.mode = 1, .value = -7.25};
    upload.records.push_back(meter);
    const std::string file = testing_support::Rx9Upload(upload);

    DeviceClient d;
    SignIn(d, 5);
    const std::string push = "ZOLInstrument:PUSH:SITE " + user_ + "," + N(base_) + "," + N(base_ + 1);
    ASSERT_EQ(d.Ask(push), kOne);
    ASSERT_TRUE(d.Write(Block(file)));
    EXPECT_EQ(d.Read(6), kOne);
    NothingMore(d);
    const std::string id =
        One("SELECT id FROM site.history WHERE wrk_id=" + N(base_) + " AND dev_id=" + Device(5));
    EXPECT_EQ(One("SELECT CONCAT_WS(',',test_datetime,autotest_id,user) FROM site.history WHERE id=" + id),
              "2024-05-07 09:03:01," + N(base_ + 1) + "," + user_);
    EXPECT_EQ(
        One("SELECT CONCAT_WS(',',model,ver_software,ver_file) FROM site.histdata_head WHERE hist_id=" + id),
        "RX9-A,1.2.3,3");
    EXPECT_EQ(One("SELECT COUNT(*) FROM site.histdata_site WHERE hist_id=" + id), "5");
    EXPECT_EQ(One("SELECT COUNT(*) FROM site.histdata_site_faildata f JOIN site.histdata_site_common c ON "
                  "c.id=f.hist_site_id WHERE c.history_id=" +
                  id),
              "5");
    // Each sweep's two rows, to their last column: 2065 points end with the sweep's last value.
    EXPECT_EQ(All("SELECT CONCAT_WS(',',iq,data1,data2065) FROM site.histdata_site_wave WHERE histsite_id=" +
                  id + " ORDER BY id"),
              (std::vector<std::string>{"0,0,258", "1,0.125,258", "0,1,259", "1,1.125,259", "0,2,260",
                                        "1,2.125,260", "0,3,0", "1,3.125,0", "0,4,520", "1,4.125,520.125"}));
    EXPECT_EQ(One("SELECT CONCAT_WS(',',mode,value) FROM site.histdata_pm WHERE hist_id=" + id), "1,-7.25");
    // The stored upload has moved the work order from status 3 to 5, which is why the same push is
    // refused next.
    EXPECT_EQ(One("SELECT status FROM site.wrk_user_status WHERE wrk_id=" + N(base_)), "5");

    const std::string rows = One("SELECT COUNT(*) FROM site.histdata_site_wave WHERE histsite_id=" + id);
    ASSERT_EQ(d.Ask(push), kZero) << "the assignment is reported now";
    // Puts the assignment back so that the push is accepted and the repeated file itself reaches
    // the service. The file is then answered with 1, while the counts of history and wave rows
    // stay as they were.
    ASSERT_TRUE(Run("UPDATE site.wrk_user_status SET status=3 WHERE wrk_id=" + N(base_)));
    ASSERT_EQ(d.Ask(push), kOne);
    ASSERT_TRUE(d.Write(Block(file)));
    EXPECT_EQ(d.Read(6), kOne);
    NothingMore(d);
    EXPECT_EQ(One("SELECT COUNT(*) FROM site.history WHERE wrk_id=" + N(base_)), "1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM site.histdata_site_wave WHERE histsite_id=" + id), rows);
}

TEST_F(BinaryGisUploadsEndToEnd, ACcmtsListIsStoredWithoutAnAnswerAndABrokenOneIsRefused) {
    DeviceClient d;
    SignIn(d, 2);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char month[8];
    // The records go into tables named by month, so the queries need the current local month, e.g.
    // "202405" for May 2024.
    std::strftime(month, sizeof month, "%Y%m", &local);
    ASSERT_EQ(d.Ask("ZOLInstrument:PUSH:CCMTs"), kOne);
    // A stored list is not answered, so the device sends its next command at once: here in the
    // same write as the block. It is answered, after the list's rows are stored.
    ASSERT_TRUE(d.Write(Block(testing_support::CcmtsUpload(
                            {{.type = 0,
                              .freq = 474000000,
                              .qam = 256,
                              .sr = 6875,
                              .level = 62.5f,
                              .mer = 38.0f,
                              .preBer = 1e-7},
                             {.type = 1, .freq = 30000000, .bw = 6400000, .qam = 64, .level = 101.5f}})) +
                        "ZOLInstrument:SYNC:USER " + user_ + ",pw\r\n"));
    EXPECT_EQ(d.Read(6), kOne);
    NothingMore(d);
    // The comparison dber_pre=1e-7 is made by the server and yields 1, so the test does not depend
    // on how the number is printed.
    EXPECT_EQ(One(std::string("SELECT CONCAT_WS(',',npoint,nfreq,nqam,fpower,nSR,dber_pre=1e-7) FROM "
                              "ds_data.c_cmts_hist_down_") +
                  month + " WHERE sn='" + Serial(2) + "'"),
              "1,474000000,256,62.5,6875,1");
    EXPECT_EQ(One(std::string("SELECT CONCAT_WS(',',npoint,nbw,fpower) FROM ds_data.c_cmts_hist_up_") +
                  month + " WHERE sn='" + Serial(2) + "'"),
              "1,6400000,101.5");

    // Not a whole number of records: "#110", and the connection ends.
    ASSERT_EQ(d.Ask("ZOLInstrument:PUSH:CCMTs"), kOne);
    ASSERT_TRUE(d.Write(Block(std::string(47, '\0'))));
    EXPECT_EQ(d.Read(6), kZero);
    // The connection is gone after this refusal, so no further command can be sent on it and the
    // case ends here.
    EXPECT_TRUE(d.ClosedByService());
}

TEST_F(BinaryGisUploadsEndToEnd, AnRx9UploadThatATableRefusesLeavesNoRowAndIsStoredWholeAfterwards) {
    testing_support::Rx9UploadContent upload;
    // The date sets this file apart from the RX9 files of the other cases, one of which keeps the
    // default date and the other uses 2021.
    upload.dateTime[0] = 2022;
    testing_support::Rx9Record sweep;
    sweep.s.pointCode = 1;
    sweep.s.fails = {{3, 4}};
    testing_support::Rx9Record meter;
    meter.sweep = false;
    meter.p = {.mode = 0, .value = -3.5};
    upload.records = {sweep, meter};
    const std::string file = testing_support::Rx9Upload(upload);
    const std::string push = "ZOLInstrument:PUSH:SITE " + user_ + "," + N(base_) + "," + N(base_ + 1);
    // Adds the work order's history rows to the head, wave and common rows whose history row does
    // not exist. A refused upload that left either a history row or a part without its history
    // would raise the sum.
    const auto rows = [&] {
        return One(
            "SELECT (SELECT COUNT(*) FROM site.history WHERE wrk_id=" + N(base_) +
            ") + (SELECT COUNT(*) FROM site.histdata_head h WHERE NOT EXISTS (SELECT 1 FROM site.history x "
            "WHERE x.id=h.hist_id)) + (SELECT COUNT(*) FROM site.histdata_site_wave w WHERE NOT EXISTS "
            "(SELECT 1 FROM site.history x WHERE x.id=w.histsite_id)) + (SELECT COUNT(*) FROM "
            "site.histdata_site_common c WHERE NOT EXISTS (SELECT 1 FROM site.history x WHERE "
            "x.id=c.history_id))");
    };
    // Gives the case a known start, whatever earlier uploads did to the work order. Parts of a
    // deleted history may stay behind and count as rows without a parent, so the sum is taken
    // after this and later compared with itself, not with zero.
    ASSERT_TRUE(Run("DELETE FROM site.history WHERE wrk_id=" + N(base_) +
                    ";UPDATE site.wrk_user_status SET status=3 WHERE wrk_id=" + N(base_)));
    const std::string before = rows();
    DeviceClient d;
    SignIn(d, 6);
    // Makes the database refuse the meter reading of -3.5. The sweep stands before it in the
    // upload, so the refusal concerns the last record and everything belonging to the upload has
    // to be undone.
    ASSERT_TRUE(Run("ALTER TABLE site.histdata_pm ADD CONSTRAINT refuse_e2e CHECK (`value` <> -3.5)"));
    ASSERT_EQ(d.Ask(push), kOne);
    ASSERT_TRUE(d.Write(Block(file)));
    EXPECT_EQ(d.Read(6), kZero);
    NothingMore(d);
    ASSERT_TRUE(Run("ALTER TABLE site.histdata_pm DROP CONSTRAINT refuse_e2e"));
    EXPECT_EQ(rows(), before);

    // Accepted without setting the status again: the refused upload has not moved the work order
    // on to 5.
    ASSERT_EQ(d.Ask(push), kOne);
    ASSERT_TRUE(d.Write(Block(file)));
    EXPECT_EQ(d.Read(6), kOne);
    NothingMore(d);
    const std::string id =
        One("SELECT id FROM site.history WHERE wrk_id=" + N(base_) + " AND dev_id=" + Device(6));
    // One sweep gives two wave rows, iq 0 and iq 1.
    EXPECT_EQ(One("SELECT COUNT(*) FROM site.histdata_site_wave WHERE histsite_id=" + id), "2");
    EXPECT_EQ(One("SELECT value FROM site.histdata_pm WHERE hist_id=" + id), "-3.5");
}

// A device that closes in the middle of its block: no row of that upload is stored, and the same
// upload sent whole afterwards is.
TEST_F(BinaryGisUploadsEndToEnd, ADeviceThatClosesMidBlockLeavesNothingAndTheSameUploadIsStoredAfterwards) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char month[8];
    std::strftime(month, sizeof month, "%Y%m", &local);
    testing_support::Rx9UploadContent rx9;
    rx9.dateTime[0] = 2021;
    testing_support::Rx9Record sweep;
    sweep.s.pointCode = 2;
    rx9.records = {sweep};
    struct Case {
        const char* name;
        int device;
        std::string push;
        std::string file;
        bool answered;  // a whole upload of the kind is answered "#111"
        // A function, as the count is taken twice: after the broken upload and after the whole
        // one.
        std::function<std::string()> rows;
    };
    // The lambdas look up Device() only when they are called, by which time SignIn has registered
    // the device. The push lines and files are built at once.
    const Case cases[] = {
        {"GIS", 3, "ZOLInstrument:PUSH:GIS " + user_ + ",node", GisFile("4242"), true,
         [] { return One("SELECT COUNT(*) FROM zol.gishistory WHERE dev_id=" + Device(3)); }},
        {"RX9", 7, "ZOLInstrument:PUSH:SITE " + user_ + "," + N(base_) + "," + N(base_ + 1),
         testing_support::Rx9Upload(rx9), true,
         [] {
             // Limited to device 7, since the same work order may hold history rows from other RX9
             // cases.
             return One("SELECT COUNT(*) FROM site.history WHERE wrk_id=" + N(base_) +
                        " AND dev_id=" + Device(7));
         }},
        {"C-CMTS", 4, "ZOLInstrument:PUSH:CCMTs",
         testing_support::CcmtsUpload(
             {{.type = 0, .freq = 474000000, .qam = 256, .level = 60.5f},
              {.type = 1, .freq = 30000000, .bw = 6400000, .qam = 64, .level = 99.5f}}),
         false,
         [&month] {
             // The month's tables come with the first list of the month.
             long long rows = 0;
             for (const char* kind : {"down", "up"}) {
                 const std::string table = std::string("c_cmts_hist_") + kind + "_" + month;
                 if (One("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='ds_data' AND "
                         "table_name='" +
                         table + "'") == "1")
                     rows += std::stoll(
                         One("SELECT COUNT(*) FROM ds_data." + table + " WHERE sn='" + Serial(4) + "'"));
             }
             return N(rows);
         }},
    };
    // All three close at once: each block's assembly gives up on its own time limit.
    ASSERT_TRUE(Run("UPDATE site.wrk_user_status SET status=3 WHERE wrk_id=" + N(base_)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string block = Block(c.file);
        DeviceClient d;
        SignIn(d, c.device);
        ASSERT_EQ(d.Ask(c.push), kOne);
        // The block's head announces the full length, but only half of the bytes follow before `d`
        // goes out of scope at the end of the round.
        ASSERT_TRUE(d.Write(block.substr(0, block.size() / 2)));
    }
    // The service logs each block it could not assemble once its device has gone.
    const auto gone = [](const Case& c) {
        // The serial number in the message ties the log line to one device, so each of the three
        // blocks is waited for separately.
        return service_->Logged("服务器(设备序列号:" + Serial(c.device) + ")数据组包异常");
    };
    // The rows are counted only after the service has given up on all three blocks; an earlier
    // count of zero could merely mean that it was still waiting for the rest.
    ASSERT_TRUE(Eventually([&] { return std::all_of(std::begin(cases), std::end(cases), gone); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rows(), "0");
        DeviceClient again;
        // The same serial registers again on a new connection, so the counts by device cover both
        // attempts.
        SignIn(again, c.device);
        ASSERT_EQ(again.Ask(c.push), kOne);
        ASSERT_TRUE(again.Write(Block(c.file)));
        // An unanswered kind (C-CMTS): the answer to the next command follows the storing.
        if (c.answered) {
            EXPECT_EQ(again.Read(6), kOne);
        }
        NothingMore(again);
        // The count was 0 before this second attempt, so any rows now come from the upload sent
        // whole.
        EXPECT_NE(c.rows(), "0");
    }
}

}  // namespace
