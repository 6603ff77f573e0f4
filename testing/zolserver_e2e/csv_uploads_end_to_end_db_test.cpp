// Instruments upload CSV history files to the built program after their push request, as one
// definite-length block: every section is read back from the test MariaDB as the file held it,
// the device hears exactly one answer, and a failed upload leaves no row of itself behind, so
// that the same file is stored whole afterwards. One service serves every case of the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "program_run.h"
#include "running_service.h"
#include "shared_service_suite.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;

std::string N(long long v) { return std::to_string(v); }

// Every element ends in CRLF, the last one too, and an empty element becomes the blank line that
// separates the sections of the file.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// What varies between the uploads of the suite.
struct Upload {
    std::string version = "V1.0.2.0";  // UTF-8 from this version on, GBK before it
    std::string time = "09:05:00";
    // Empty here because the user name exists only once the suite has chosen its ids; Default()
    // fills it in.
    std::string operatorId;
    // Has to equal the spectrum item that Seed() stores as 1001000, or the upload is expected to
    // be refused.
    std::string centre = "1.001 MHz";
    bool tiltListedOnly = false;  // [Content] lists Tilt, the file holds no [Tilt]
    // Has to be one of the channel names that Seed() gives to the project's channel list.
    std::string scanChannel = "频道1";
};

// Builds the whole file as UTF-8 text and converts it only at the end. The values are the
// counterpart of the literals in ExpectWholeUpload, so a changed measurement here needs its stored
// form changed there. [Content] also lists Limit, which has no section in any upload, and the
// default file is still expected to be stored.
std::string CsvFile(const Upload& u) {
    std::vector<std::string> lines = {
        "<Version>," + u.version,
        "Machine Type,KT3100",
        "Serial Num,KT3100000001",
        "Calibration Time,2023/4/5",
        "Operator Name,王工",
        "Operator ID," + u.operatorId,
        "Company,广电",
        "Date,2024/3/5",
        "Time," + u.time,
        "Sync,No",
        "Level Unit,dBmV",
        "TP compensation,0",
        "",
        "[Content]",
        "Channel Scan",
        "Channel Scan Result",
        "Analog Channel Test",
        "Digital Channel Test",
        "Tilt",
        "Spectrum Setting",
        "Spectrum",
        "Limit",
        "Constellation",
        "CM Information",
        "CM Downstream",
        "CM Upstream",
        "CM Configure File",
        "Equalizer Taps",
        "",
        "[Channel Scan]",
        "No.,Ch,Level/Power (dBmV),Audio.Level (dBmV)",
        "1," + u.scanChannel + ",10.5,<-3.0",
        "2,频道2,--.-,1.5",
        "",
        "[Channel Scan Result]",
        "Item,Result,QLTY",
        "Level,45.2 dBmV,合格",
        "Count,PASS,",
        "",
        "[Analog Channel Test]",
        "No.,Ch,HUM (LPF),DP (°),DG (%)",
        "1,A1,1.5%,2.5,>3.1",
        "",
        "[Digital Channel Test]",
        "No.,Ch,Power (dBmV),Lock Status,Pre-BER,QLTY",
        "1,D1,5.5,锁定,<1E-9,合格",
        "",
    };
    // [Content] above keeps its Tilt line either way, so leaving the section out makes the list
    // and the file disagree.
    if (!u.tiltListedOnly) {
        lines.insert(lines.end(), {"[Tilt]", "No.,Ch,Level/Power (dBmV),TILT (dB),QLTY", "1,T1,20.0,1.5,合格",
                                   "2,T2,21.0,3.5,合格", ""});
    }
    lines.insert(
        lines.end(),
        {"[Spectrum Setting]",
         "No.,Item,Value",
         "1,<Center Frequency>," + u.centre,
         "2,<Span>,100 MHz",
         "3,<Reference Level>,100 dBmV",
         "4,<Scale>,10 dB",
         "5,<RBW>,3 kHz",
         "6,<VBW>,30 kHz",
         "7,<Detector>,RMS",
         "8,<Sweep Time>,20 ms",
         "9,<Sweep Mode>,SWP",
         "10,<AMP>,OFF",
         "11,<ATT>,AUTO",
         "",
         "[Spectrum]",
         "No.,Freq (MHz),Level (dBmV),QLTY",
         "1,5.000,10.5,合格",
         "2,6.500,,合格",
         "3,8.000,-2.0,合格",
         "",
         "[Constellation]",
         "Ch,Mode",
         "C1,256QAM",
         "No.,Point x,Point y",
         "1,0.5,-0.5",
         "2,0.25,0.75",
         "",
         "[CM Information]",
         "No.,STD CH,CM MAC,CM State",
         "1,S1,00:11:22:33:44:55,在线",
         "",
         "[CM Downstream]",
         "STD CH,ID",
         "S1,1",
         "No.,Freq (MHz),Level (dBmV),Pre-BER",
         "1,474.00,5.5,<1E-9",
         "",
         "[CM Upstream]",
         "STD CH,ID",
         "S1,1",
         "ID,BW (MHz),Level (dBmV)",
         "2,6.4,40.0",
         "",
         "[CM Configure File]",
         "STD CH,EIA CH,Freq (MHz),ID",
         "S1,1,474.00,1",
         "配置行",
         "",
         "[Equalizer Taps]",
         "STD CH,Freq (MHz)",
         "S1,474.00",
         "No.,Delay (μs),Distance (m/ft),Attenuation (dB),Freq (MHz),Frequency Response (dB),Group Delay "
         "(ns)",
         "1,0.1,30,-20.5,474.1,0.5,12",
         ""});
    std::string text = Lines(lines);
    if (u.version < "V1.0.2.0") {
        std::string gbk;
        // An ASSERT macro returns without a value and so does not compile in a function that
        // returns a string; a failed conversion is recorded and the test goes on.
        EXPECT_TRUE(platform::Utf8ToGbk(text, gbk));
        return gbk;
    }
    return text;
}

class CsvUploadsEndToEnd : public testing_support::SharedServiceSuite<CsvUploadsEndToEnd> {
    // The base template calls the suite's hooks, which are protected here.
    friend class testing_support::SharedServiceSuite<CsvUploadsEndToEnd>;

protected:
    // Ids derive from the process id, so that runs sharing the database keep apart. Process 12345
    // gets base_ 8345000, type_ 6000 + 345 * 3 = 7035 and suffix_ "12345". The card types here are
    // multiples of 3, while those of the month-end suite, 4000 + 3k, leave a remainder of 1, so
    // the two suites cannot pick the same type.
    static void ChooseIds() {
        const long pid = static_cast<long>(getpid());
        base_ = 8000000 + (pid % 1000) * 1000;
        type_ = 6000 + static_cast<int>(pid % 1000) * 3;
        suffix_ = N(pid % 1000000);
        user_ = "csv" + suffix_;
        category_ = "CSV" + suffix_;
    }

    // Offsets in use: 1 and 2 are the work orders W and V, 10 and 11 the projects P and Q, 20 the
    // channel list, 30 to 37 its channels, 40 the spectrum item. An offset has to stay below 1000,
    // the distance to the next process's block and the limit of what RemoveRows() deletes.
    static long long Id(int offset) { return base_ + offset; }
    // Sixteen digits: an 8, six of the process id, one for the device and eight for the card type.
    // Process 12345, device 3 and type 7035 give "8012345300007035". `device` has to be 0 to 9,
    // since a second digit would lengthen the serial number.
    static std::string Serial(int device) {
        char text[32];
        std::snprintf(text, sizeof text, "8%06ld%01d%08d", static_cast<long>(getpid() % 1000000), device,
                      type_);
        return text;
    }

    // Work order W (projects P and Q; only P is uploaded, so the assignment stays in work) and
    // work order V with the one project P, whose assignment a whole upload completes.
    static bool Seed() {
        // Each step runs only if those before it succeeded, so the result is false from the first
        // failed statement on.
        bool ok = Run("INSERT INTO kt090.card_type VALUES ('" + N(type_) + "','" + category_ +
                      "','0','slm','KT310','1')");
        ok = ok && Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + user_ + "','pw',1)");
        ok = ok && Run("INSERT INTO zol.workorder(id,name,createtime,status) VALUES (" + N(Id(1)) +
                       ",'W','2024-01-01 00:00:00',4),(" + N(Id(2)) + ",'V','2024-01-01 00:00:00',4)");
        ok = ok && Run("INSERT INTO zol.wrk_user_status(wrk_id,user,status) VALUES (" + N(Id(1)) + ",'" +
                       user_ + "',3),(" + N(Id(2)) + ",'" + user_ + "',3)");
        ok = ok && Run("INSERT INTO zol.wrk_prj_relate(wrk_id,prj_id) VALUES (" + N(Id(1)) + "," + N(Id(10)) +
                       "),(" + N(Id(1)) + "," + N(Id(11)) + "),(" + N(Id(2)) + "," + N(Id(10)) + ")");
        // P and Q share the channel list Id(20), which the channel rows below name as their
        // parent.
        ok = ok && Run("INSERT INTO zol.autotest(id,name,createtime,chan_id,test_times) VALUES (" +
                       N(Id(10)) + ",'P','2024-01-02 08:07:06'," + N(Id(20)) + ",1),(" + N(Id(11)) +
                       ",'Q','2024-01-02 08:07:06'," + N(Id(20)) + ",1)");
        std::string channels = "INSERT INTO zol.autotest_data(id,parentid,item,value2) VALUES ";
        // The position decides the id: 频道1 becomes Id(30) and S1 becomes Id(37). ExpectWholeUpload
        // looks for these ids, so a new name belongs at the end, together with a higher loop
        // limit.
        const char* names[] = {"频道1", "频道2", "A1", "D1", "T1", "T2", "C1", "S1"};
        for (int k = 0; k < 8; ++k)
            channels += std::string(k ? "," : "") + "(" + N(Id(30 + k)) + "," + N(Id(20)) + ",1000,'" +
                        names[k] + "')";
        ok = ok && Run(channels);
        // The spectrum item of P: 1.001 MHz, 100 MHz, RBW 3 kHz (1), VBW 30 kHz (7), RMS, 20 ms,
        // SWP, AMP off.
        ok = ok &&
             Run("INSERT INTO zol.autotest_data(id,parentid,item,value3,value4,value5,value6,value7,value8,"
                 "value9,value10,value11) VALUES (" +
                 N(Id(40)) + ",0,2100,'1001000','100000000','0','0','1','7','0','20','0')");
        // Ties the spectrum item to P; its id comes back as spec_param in the stored spectrum row.
        ok = ok && Run("INSERT INTO zol.autotest_item_spec(prj_id,spec_param) VALUES (" + N(Id(10)) + "," +
                       N(Id(40)) + ")");
        return ok;
    }
    static void RemoveRows() {
        const std::string range = " BETWEEN " + N(base_) + " AND " + N(base_ + 999);
        // The serial pattern keeps the leading 8 and the six process digits, "8012345%" for
        // process 12345, and so matches every device number the cases use.
        Run("DELETE FROM kt090.card_type WHERE id='" + N(type_) + "';DELETE FROM kt090.user WHERE id='" +
            user_ + "';DELETE FROM zol.workorder WHERE id" + range +
            ";DELETE FROM zol.wrk_user_status WHERE wrk_id" + range +
            ";DELETE FROM zol.wrk_prj_relate WHERE wrk_id" + range + ";DELETE FROM zol.autotest WHERE id" +
            range + ";DELETE FROM zol.autotest_data WHERE id" + range +
            ";DELETE FROM zol.autotest_item_spec WHERE prj_id" + range +
            ";DELETE FROM zol.dev_list WHERE sz_sn LIKE '8" + Serial(0).substr(1, 6) + "%'");
    }

    // Connects, registers device `device` and checks the user.
    void SignIn(DeviceClient& d, int device) {
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
        // device that is not fully signed in. The user checked last is the one that the file's
        // Operator ID is held against.
        ASSERT_TRUE(d.Connect(service_->ports().kt310));
        ASSERT_EQ(d.Ask("ZOLInstrument:CLASs " + N(type_) + "," + category_ + ",slm"), kOne);
        ASSERT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + Serial(device) + ",V1"), kOne);
        ASSERT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne);
    }
    // The push request for work order `order`, then the block; the device's answer.
    std::string Send(DeviceClient& d, const std::string& file, int order = 1) {
        // The project is P for either work order. A refused request is recorded as a failure, yet
        // the block is still sent, because a function that returns a string cannot use ASSERT.
        EXPECT_EQ(d.Ask("ZOLInstrument:PUSH:MEASurement " + user_ + "," + N(Id(order)) + "," + N(Id(10))),
                  kOne);
        EXPECT_TRUE(d.Write(Block(file)));
        // Six bytes are "#111" or "#110" with the line end; anything the service sent beyond them
        // would stay unread and upset the next command's answer.
        return d.Read(6);
    }
    // No second answer: the answer to a later command is the next bytes the device reads.
    void NothingMore(DeviceClient& d) { EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne); }

    // Reads user_ at the time of the call, so it is of use only after ChooseIds().
    Upload Default() const {
        Upload u;
        u.operatorId = user_;
        return u;
    }
    static std::string Device(int device) {
        return One("SELECT id FROM zol.dev_list WHERE sz_sn='" + Serial(device) + "'");
    }
    // The history rows of a device, and every section row under them.
    static std::string HistoryIds(int device) {
        // The ids are joined by commas: an empty string means no history, and a bare number means
        // exactly one, which is what the queries that take `hist` need.
        std::string ids;
        for (const std::string& id :
             All("SELECT id FROM zol.history WHERE dev_id=" + Device(device) + " ORDER BY id"))
            ids += (ids.empty() ? "" : ",") + id;
        return ids;
    }
    // `hist` goes into the SQL as it is and has to be a single id. The default upload gives 19
    // rows over these tables, for example two in chscan, two in cons and one in head. A section
    // table missing from this list would let a row stored twice go unnoticed.
    static int SectionRows(const std::string& hist) {
        static const char* tables[] = {
            "histdata_310_head",     "histdata_310_chscan",   "histdata_310_chscan_rst",
            "histdata_310_chtest_a", "histdata_310_chtest_d", "histdata_310_tilt",
            "histdata_310_tilt_rst", "histdata_310_spec",     "histdata_310_cons",
            "histdata_310_cm_info",  "histdata_310_cm_down",  "histdata_310_cm_up",
            "histdata_310_cm_conf",  "histdata_310_equ",      "histdata_310_frgd"};
        int rows = 0;
        for (const char* table : tables)
            rows +=
                std::stoi(One(std::string("SELECT COUNT(*) FROM zol.") + table + " WHERE hist_id=" + hist));
        return rows;
    }
    // Rows of any table under a history id that no history row has.
    // Section rows above history id `floor` whose history row is gone. Only ids above the floor
    // count: other suites share the database and may hold such rows for a moment, below it.
    static int OrphanRows(const std::string& floor) {
        // The leading 0 lets each table append its own " + (SELECT COUNT(*) ...)", so that one
        // statement returns the sum.
        std::string sql = "SELECT 0";
        // Four tables stand for all of them. [CM Downstream] comes just before [CM Upstream] in
        // the file, whose table one of the failure cases renames.
        for (const char* table : {"histdata_310_head", "histdata_310_chscan", "histdata_310_cm_down",
                                  "histdata_310_equ"}) {
            sql += std::string(" + (SELECT COUNT(*) FROM zol.") + table + " h WHERE h.hist_id>" + floor +
                   " AND NOT EXISTS (SELECT 1 FROM zol.history x WHERE x.id=h.hist_id))";
        }
        return std::stoi(One(sql));
    }

    // Joins the rows with "|", so that a single comparison covers their values, their order and
    // their number. CONCAT_WS leaves out NULL arguments without a trace, which is why the queries
    // wrap columns that may be NULL in IFNULL(..., 'N').
    static std::string Row(const std::string& sql) {
        const std::vector<std::string> rows = All(sql);
        std::string joined;
        for (const std::string& r : rows) joined += (joined.empty() ? "" : "|") + r;
        return joined;
    }

    // `hist` has to be one id, and `gbkNote` is compared with the stored version. Holds only for
    // files whose measurements are the defaults of CsvFile; the test time and the operator are not
    // looked at here.
    void ExpectWholeUpload(const std::string& hist, const std::string& gbkNote) {
        const std::string h = " WHERE hist_id=" + hist;
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',version,mac_type,sn,calibration_time,company,sync,level_unit,"
                      "tp_compensation) FROM zol.histdata_310_head" +
                      h),
                  gbkNote + ",KT3100,KT3100000001,2023-04-05,广电,No,dBmV,0");
        // Levels in dBmV are stored in dBμV, 60 higher: 10.5 becomes 70.5 and "<-3.0" becomes 57
        // with status -1 for the "<". A plain value has status 0, and "--.-" leaves both status
        // and value NULL.
        EXPECT_EQ(
            Row("SELECT CONCAT_WS(',',chan_id,IFNULL(`level/power_status`,'N'),IFNULL(`level/power`,'N'),"
                "IFNULL(audio_level_status,'N'),IFNULL(audio_level,'N')) FROM zol.histdata_310_chscan" +
                h + " ORDER BY id"),
            N(Id(30)) + ",0,70.500000,-1,57.000000|" + N(Id(31)) + ",N,N,0,61.500000");
        // The unit is split from the value and converted with it, 45.2 dBmV to 105.2 dBμV. "PASS"
        // is no number, so the Count row keeps only its item name.
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',item,IFNULL(result,'N'),IFNULL(unit,'N'),IFNULL(qlty,'N')) FROM "
                      "zol.histdata_310_chscan_rst" +
                      h + " ORDER BY id"),
                  "Level,105.200000,dBμV,合格|Count,N,N,N");
        // The percent sign is dropped from "1.5%", and ">3.1" is stored as 3.1 with status 1, the
        // opposite of the -1 for "<".
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,hum_lpf_status,hum_lpf,dp_status,dp,dg_status,dg) FROM "
                      "zol.histdata_310_chtest_a" +
                      h),
                  N(Id(32)) + ",0,1.5,0,2.5,1,3.1");
        EXPECT_EQ(
            Row("SELECT CONCAT_WS(',',chan_id,power_status,power,lock_status,pre_ber_status,pre_ber,qlty) "
                "FROM zol.histdata_310_chtest_d" +
                h),
            N(Id(33)) + ",0,65.500000,锁定,-1,1E-9,合格");
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,`level/power`,qlty) FROM zol.histdata_310_tilt" + h +
                      " ORDER BY id"),
                  N(Id(34)) + ",80.000000,合格|" + N(Id(35)) + ",81.000000,合格");
        // The two tilt rows of the file give one result row, with the values of T2: 3.5 against
        // the 1.5 of T1.
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',ch,tilt,qlty) FROM zol.histdata_310_tilt_rst" + h),
                  "T2,3.5,合格");
        // Only points with a level count: the one at 6.500 MHz has none, so dot_num is 2 and data3
        // stays NULL. The levels are raised by 60 as above, 10.5 to 70.5 and -2.0 to 58, and so is
        // the reference level, 100 to 160.
        EXPECT_EQ(
            Row("SELECT CONCAT_WS(',',spec_param,ref_level,scale,dot_num,data1,data2,IFNULL(data3,'N')) FROM "
                "zol.histdata_310_spec" +
                h),
            N(Id(40)) + ",160,10,2,70.5,58,N");
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,point_x,point_y) FROM zol.histdata_310_cons" + h +
                      " ORDER BY id"),
                  N(Id(36)) + ",0.5,-0.5|" + N(Id(36)) + ",0.25,0.75");
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,cm_mac,cm_state) FROM zol.histdata_310_cm_info" + h),
                  N(Id(37)) + ",00:11:22:33:44:55,在线");
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,freq,level,pre_ber_status,pre_ber) FROM "
                      "zol.histdata_310_cm_down" +
                      h),
                  N(Id(37)) + ",474.00,65.500000,-1,1E-9");
        // channel_id is the 2 of the measurement row, not the 1 that stands next to S1 in the
        // section's first lines.
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,channel_id,level,bw) FROM zol.histdata_310_cm_up" + h),
                  N(Id(37)) + ",2,100.000000,6.4");
        // The configuration text is kept as markup, with "<br />" in place of the line end.
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,config_file) FROM zol.histdata_310_cm_conf" + h),
                  N(Id(37)) + ",配置行<br />");
        // One row of [Equalizer Taps] is split in two: delay, distance and attenuation go here,
        // frequency, response and group delay to histdata_310_frgd, which is read next.
        EXPECT_EQ(
            Row("SELECT CONCAT_WS(',',chan_id,delay,distance,attenuation) FROM zol.histdata_310_equ" + h),
            N(Id(37)) + ",0.1,30,-20.5");
        EXPECT_EQ(Row("SELECT CONCAT_WS(',',chan_id,freq,freq_resp,gp_dly) FROM zol.histdata_310_frgd" + h),
                  N(Id(37)) + ",474.1,0.5,12");
    }

    // Static because the hooks that set and use them are static and every case works with the same
    // ids.
    static long long base_;
    static int type_;
    static std::string suffix_;
    static std::string user_;
    static std::string category_;
};

long long CsvUploadsEndToEnd::base_ = 0;
int CsvUploadsEndToEnd::type_ = 0;
std::string CsvUploadsEndToEnd::suffix_;
std::string CsvUploadsEndToEnd::user_;
std::string CsvUploadsEndToEnd::category_;

TEST_F(CsvUploadsEndToEnd, EverySectionIsStoredOnceAndTheSameFileAgainIsADuplicate) {
    // Each encoding has a device of its own, since HistoryIds() selects by device and has to find
    // one history per pass.
    for (const bool gbk : {false, true}) {
        SCOPED_TRACE(gbk ? "GBK" : "UTF-8");
        const int device = gbk ? 2 : 1;
        DeviceClient d;
        SignIn(d, device);
        Upload u = Default();
        if (gbk) u.version = "V1.0.1.9";
        const std::string file = CsvFile(u);
        EXPECT_EQ(Send(d, file), kOne);
        const std::string hist = HistoryIds(device);
        ASSERT_NE(hist.find_first_not_of("0123456789"), 0u) << hist;
        // The file's separate date and time, 2024/3/5 and 09:05:00, are stored as one timestamp,
        // next to the work order and project named in the push request.
        EXPECT_EQ(
            One("SELECT CONCAT_WS(',',test_datetime,wrk_id,autotest_id,user) FROM zol.history WHERE id=" +
                hist),
            "2024-03-05 09:05:00," + N(Id(1)) + "," + N(Id(10)) + "," + user_);
        ExpectWholeUpload(hist, u.version);
        // Counted before the repeat, as the reference for the check that the second upload added
        // no section row.
        const int rows = SectionRows(hist);
        // The same file again: "#111", nothing stored twice.
        EXPECT_EQ(Send(d, file), kOne);
        EXPECT_EQ(HistoryIds(device), hist);
        EXPECT_EQ(SectionRows(hist), rows);
        EXPECT_TRUE(service_->Logged("不再重复保存历史记录数据"));
        NothingMore(d);
    }
    // The assignment of W stays in work: its project Q has no history.
    EXPECT_EQ(One("SELECT status FROM zol.wrk_user_status WHERE wrk_id=" + N(Id(1))), "3");
}

// Each failure: exactly one "#110", no row of the upload in any table; then the same file whole.
TEST_F(CsvUploadsEndToEnd, AFailedUploadLeavesNothingAndIsStoredWholeAfterwards) {
    struct Case {
        const char* name;
        int device;
        Upload broken;
        std::string before;  // SQL run before the upload, undone by `after`
        std::string after;
    };
    // Each case has its own device and its own test time, so neither the good file nor the broken
    // one can pass for a repeat of another case's upload.
    Upload listedOnly = Default();
    listedOnly.tiltListedOnly = true;
    listedOnly.time = "10:00:00";
    Upload mismatch = Default();
    // The project's spectrum item says 1.001 MHz.
    mismatch.centre = "1.002 MHz";
    mismatch.time = "10:01:00";
    // The file itself is in order; this case fails through the renamed table alone.
    Upload renamed = Default();
    renamed.time = "10:02:00";
    Upload unknownChannel = Default();
    // No seeded channel has this name, so the row cannot be given a channel id.
    unknownChannel.scanChannel = "频道9";
    unknownChannel.time = "10:03:00";
    Upload otherOperator = Default();
    otherOperator.operatorId = "someone";
    otherOperator.time = "10:04:00";
    const Case cases[] = {
        {"a section listed but missing", 3, listedOnly, "", ""},
        {"spectrum settings that differ", 4, mismatch, "", ""},
        {"a table renamed", 5, renamed, "RENAME TABLE zol.histdata_310_cm_up TO zol.histdata_310_cm_up_away",
         "RENAME TABLE zol.histdata_310_cm_up_away TO zol.histdata_310_cm_up"},
        {"a channel the project does not have", 6, unknownChannel, "", ""},
        {"an operator other than the checked user", 7, otherOperator, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceClient d;
        SignIn(d, c.device);
        // Taken just before the upload, so that a history id handed out to it lies above the
        // floor. With no history at all the floor is 0.
        const std::string floor = One("SELECT COALESCE(MAX(id), 0) FROM zol.history");
        if (!c.before.empty()) {
            ASSERT_TRUE(Run(c.before));
        }
        // EXPECT rather than ASSERT: a wrong answer must not end the test here, or the renamed
        // table would stay away for every later user of the database.
        EXPECT_EQ(Send(d, CsvFile(c.broken)), kZero);
        // The table has to be back before the good file is sent, which needs it to be stored
        // whole.
        if (!c.after.empty()) {
            ASSERT_TRUE(Run(c.after));
        }
        NothingMore(d);
        EXPECT_EQ(HistoryIds(c.device), "");
        EXPECT_EQ(OrphanRows(floor), 0);
        // The file as it should be, with the same test time: stored whole, not a duplicate.
        Upload good = Default();
        good.time = c.broken.time;
        EXPECT_EQ(Send(d, CsvFile(good)), kOne);
        const std::string hist = HistoryIds(c.device);
        ASSERT_FALSE(hist.empty());
        ExpectWholeUpload(hist, good.version);
    }
}

// The device goes away with half of the block sent, then signs in again under the same serial
// number and sends the same file. The second upload has to be stored, so the torn one may not
// leave a history that makes it look like a repeat.
TEST_F(CsvUploadsEndToEnd, ADeviceThatClosesMidBlockLeavesNothing) {
    Upload u = Default();
    u.time = "11:00:00";
    // The length in front of the block is that of the whole file, so the service still waits for
    // the other half when the connection ends.
    const std::string block = Block(CsvFile(u));
    {
        // The inner scope ends the client's life, and with it the connection, before the log is
        // checked.
        DeviceClient d;
        SignIn(d, 8);
        EXPECT_EQ(d.Ask("ZOLInstrument:PUSH:MEASurement " + user_ + "," + N(Id(1)) + "," + N(Id(10))), kOne);
        EXPECT_TRUE(d.Write(block.substr(0, block.size() / 2)));
    }
    // The service logs the block it could not assemble once the device has gone.
    ASSERT_TRUE(Eventually([] { return service_->Logged("数据组包异常"); }));
    // Looked up only after the log line, when the service has already dealt with the broken block;
    // an earlier look could find nothing merely because nothing had happened yet.
    EXPECT_EQ(HistoryIds(8), "");
    DeviceClient again;
    SignIn(again, 8);
    EXPECT_EQ(Send(again, CsvFile(u)), kOne);
    EXPECT_FALSE(HistoryIds(8).empty());
}

TEST_F(CsvUploadsEndToEnd, AWholeUploadCompletesItsAssignmentOnlyOnce) {
    DeviceClient d;
    SignIn(d, 9);
    Upload u = Default();
    u.time = "12:00:00";
    // Work order V holds P alone, so this one upload covers all its projects; W would stay at
    // status 3 for want of Q.
    EXPECT_EQ(Send(d, CsvFile(u), 2), kOne);
    EXPECT_EQ(One("SELECT status FROM zol.wrk_user_status WHERE wrk_id=" + N(Id(2))), "5");
    // A closed assignment is not reopened, and admits no further upload.
    EXPECT_EQ(d.Ask("ZOLInstrument:PUSH:MEASurement " + user_ + "," + N(Id(2)) + "," + N(Id(10))), kZero);
}

TEST_F(CsvUploadsEndToEnd, TheAnnouncedUploadIsAlsoSavedAsAFile) {
    DeviceClient web;
    ASSERT_TRUE(web.Connect(service_->ports().webClient));
    // Ten bytes: "#15" announces five characters, "err:0" are those five, and the line end adds
    // two. The announcement names the serial number of device 0, the one that signs in next.
    EXPECT_EQ(web.Ask("ZOLWeb:CSV:SAVE " + Serial(0) + ",1", 10), "#15err:0\r\n");
    DeviceClient d;
    SignIn(d, 0);
    Upload u = Default();
    u.time = "13:00:00";
    const std::string file = CsvFile(u);
    EXPECT_EQ(Send(d, file), kOne);
    std::vector<std::filesystem::path> saved;
    // Read straight after the answer without waiting, so the file has to be complete before the
    // device hears "#111".
    for (const auto& entry : std::filesystem::directory_iterator(service_->dir())) {
        const std::string name = entry.path().filename().string();
        // "Test_", 14 characters and ".csv" make 23. The length is tested before substr(19), which
        // throws for a name shorter than 19 characters.
        if (name.rfind("Test_", 0) == 0 && name.size() == 23 && name.substr(19) == ".csv")
            saved.push_back(entry.path());
    }
    // The directory belongs to the service that all cases share, so this also requires that no
    // other case has announced a file.
    ASSERT_EQ(saved.size(), 1u);
    // Binary, so that the CRLF line ends are compared byte for byte.
    std::ifstream in(saved[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);
    // The announcement is used up: the next upload is stored only.
    u.time = "13:01:00";
    // The new test time makes this a fresh upload and not a repeat of the saved one.
    EXPECT_EQ(Send(d, CsvFile(u)), kOne);
    std::size_t files = 0;
    // Any name that begins with "Test_" counts here, whatever its length or ending, so a second
    // file under another form of name would show as well.
    for (const auto& entry : std::filesystem::directory_iterator(service_->dir()))
        files += entry.path().filename().string().rfind("Test_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

}  // namespace
