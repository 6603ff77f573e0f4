// The main thread's batches against the test MariaDB, every box answered on a socket of its own:
// a batch leaves the rows that the same requests leave one after another, a request that fails in
// a batch leaves nothing of its own while the others are stored, and a batch whose COMMIT lost its
// answer is answered "#110" throughout, its requests sent again stored once.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "answer_losing_proxy.h"
#include "connections/connection_tables.h"
#include "connections/kt310_connection.h"
#include "connections/online_serials.h"
#include "core/db_connections.h"
#include "core/lost_sessions.h"
#include "core/main_thread.h"
#include "dataservice/main_dispatcher.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "program_directory.h"
#include "protocol/registration_commands.h"
#include "registration_db_fixture.h"
#include "stb_alarm_block.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

using testing_support::LoopbackPair;
using testing_support::RegistrationDb;
using testing_support::StbAlarmPayload;
using testing_support::StbChannel;

const std::string kOne = "#111\r\n";
const std::string kZero = "#110\r\n";
constexpr int kFirstBox = 301;
constexpr int kKt310 = 9;

std::string Serial(int i, const char* type = "00000311") {
    char text[32];
    std::snprintf(text, sizeof text, "4%07d%s", i, type);
    return text;
}

// One request as its connection posts it; `box` 0 for an offline mark.
struct Step {
    enum Kind { kRegister, kMac, kOffline, kAlarm, kKt310Serial } kind;
    int box = 0;
    std::string serial;
    std::string text;  // the name and version, the MAC address, or the alarm block
};

// Boxes on sockets of their own, and the test thread's queue standing for the main thread's.
class MainBatches : public ::testing::Test {
protected:
    void SetUp() override {
        platform::EnsureThreadQueue();
        ForgetLostSessions();
    }
    void TearDown() override { Disconnect(); }

    void Disconnect() {
        for (auto& [box, pair] : pairs_) {
            g_stbConnections.Sockets().Invalidate(box);
            g_stbConnections.At(box).Reset(box);
            g_stbConnections.SetPeerIp(box, nullptr);
        }
        pairs_.clear();
        g_kt310Connections.Sockets().Invalidate(kKt310);
        g_kt310Connections.Reset(kKt310);
        kt310_.reset();
    }
    LoopbackPair& PairOf(int box) {
        std::unique_ptr<LoopbackPair>& pair = pairs_[box];
        if (pair == nullptr) {
            pair = std::make_unique<LoopbackPair>();
            g_stbConnections.Sockets().Set(box, pair->server);
            g_stbConnections.SetPeerIp(box, "127.0.0.9");
        }
        return *pair;
    }
    // The message of a step, as the command (or the session's end) posts it.
    platform::ThreadMessage MessageOf(const Step& s) {
        platform::ThreadMessage m;
        if (s.kind == Step::kKt310Serial) {
            if (kt310_ == nullptr) {
                kt310_ = std::make_unique<LoopbackPair>();
                g_kt310Connections.Sockets().Set(kKt310, kt310_->server);
            }
            KT310SessionInfo& info = g_kt310Connections.At(kKt310).sessions;
            StoreSessionText(info.serialNumber, s.serial);
            StoreSessionText(info.deviceType, s.text);
            StoreSessionText(info.softwareVersion, "V2");
            StoreSessionText(info.peerIp, "127.0.0.7");
            info.enrolled = 1;
            m.message = WM_ZOL_DEVICE_REQUEST;
            m.wParam = kKt310;
            m.lParam = TYPE_DEVIDN_EXTERNLIST;
            m.payload = kFirstRegistrationPayload;
            m.generation = g_kt310Connections.Generation(kKt310).load();
            return m;
        }
        if (s.kind == Step::kOffline) {
            m.message = WM_ZOL_STB_OFFLINE;
            m.lParam = static_cast<std::uint64_t>(kFirstBox);
            m.payload = s.serial;
            return m;
        }
        PairOf(s.box);
        StbConnection& box = g_stbConnections.At(s.box);
        if (s.kind == Step::kRegister) {
            std::lock_guard<std::mutex> hold(g_onlineSerialLock);
            SetStbSerialLocked(s.box, s.serial);
            box.flags[0].store(1);
        }
        m.generation = g_stbConnections.Generation(s.box).load();
        switch (s.kind) {
            case Step::kRegister:
                m.message = WM_ZOL_STB_REGISTRATION;
                m.wParam = kFirstStbRegistration;
                m.lParam = static_cast<std::uint64_t>(s.box);
                m.payload = s.serial + "," + s.text;
                break;
            case Step::kMac:
                m.message = WM_ZOL_STB_MAC_REGISTRATION;
                m.lParam = static_cast<std::uint64_t>(s.box);
                m.payload = s.text;
                break;
            case Step::kAlarm:
                m.message = WM_ZOL_STB_ALARM;
                m.lParam = static_cast<std::uint64_t>(s.box) * kStbAlarmNumberFactor + s.text.size();
                m.payload = s.text;
                break;
            default:
                break;
        }
        return m;
    }

    // Each step served alone, one after another.
    void ServeOneByOne(const std::vector<Step>& steps) {
        for (const Step& s : steps) ASSERT_TRUE(DispatchMainThreadMessage(MessageOf(s)));
    }
    // All steps queued before the first is taken, then served as the main thread serves its
    // queue: how many batches that took.
    std::size_t ServeQueued(const std::vector<Step>& steps) {
        const platform::ThreadId self = platform::CurrentThreadId();
        for (const Step& s : steps) EXPECT_TRUE(platform::PostThreadMessage(self, MessageOf(s)));
        std::size_t batches = 0;
        platform::ThreadMessage first;
        while (platform::GetThreadMessageFor(first, std::chrono::milliseconds(0)) ==
               platform::MessageWait::kMessage) {
            ServeMainThreadMessage(std::move(first));
            first = platform::ThreadMessage();
            ++batches;
        }
        return batches;
    }
    // What a peer heard so far: a mark sent after it on the service's side ends the read.
    static std::string Heard(LoopbackPair& pair) {
        const std::string mark = "\x01mark\x01";
        if (!testing_support::WriteAllBytes(pair.server, mark)) return "<no socket>";
        std::string got;
        while (got.size() < mark.size() || got.compare(got.size() - mark.size(), mark.size(), mark) != 0) {
            const std::string more = testing_support::ReadBytes(pair.client, 1, 10000);
            if (more.empty()) return got + "<cut>";
            got += more;
        }
        return got.substr(0, got.size() - mark.size());
    }
    // What every box heard, in box order, and the KT310.
    std::vector<std::string> Answers() {
        std::vector<std::string> answers;
        for (auto& [box, pair] : pairs_) answers.push_back(std::to_string(box) + ":" + Heard(*pair));
        if (kt310_ != nullptr) answers.push_back("kt310:" + Heard(*kt310_));
        return answers;
    }

    // The alarm tables in `scratch`, the service's stb connection on it, and `boxes` registered
    // under their serials.
    void UseAlarmTables(zoltest::ScratchDatabase& scratch, const std::vector<int>& boxes) {
        const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(
            scratch.Run("CREATE TABLE `alarm_stb` LIKE `stb`.`alarm_stb`;"
                        "CREATE TABLE `alarm_stb_chan` LIKE `stb`.`alarm_stb_chan`"));
        ASSERT_TRUE(testing_support::OpenServiceConnections(*server, {{&g_dbStb, scratch.name()}}));
        for (int box : boxes) {
            PairOf(box);
            std::strcpy(g_stbConnections.At(box).serials, Serial(box).c_str());
            g_stbConnections.At(box).flags[0].store(1);
        }
    }

    // Longer than any step of a test takes, and room for all: every step queued goes into one batch.
    platform::ScopedEnvironment env{[](platform::Environment& e) {
        e.mainBatches.maxRequests = 100000;
        e.mainBatches.openMs = 600000;
    }};
    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory{dir.path()};
    std::map<int, std::unique_ptr<LoopbackPair>> pairs_;
    std::unique_ptr<LoopbackPair> kt310_;
};

// What the test puts in dev_list first, and the rows a run left.
bool Seed(const RegistrationDb& db) {
    return db.Run(
        "INSERT INTO card_type VALUES ('311','Set-top "
        "box','0','stb','STB','2'),('310','Analyzer','0','slm','KT310','1');"
        "INSERT INTO dev_list(sz_sn,sz_remark,type,status,sz_ip,sz_ver_software) VALUES"
        "('" +
        Serial(1) +
        "','stb-1','311',0,'10.0.0.1','V0'),"
        "('" +
        Serial(2) +
        "','stb-2','311',1,'127.0.0.9','V1'),"
        "('x-3','stb-3','311',0,'',''),"
        "('x-4','STB-4','311',0,'',''),"
        "('" +
        Serial(5) +
        "','stb-5a','311',0,'10.0.0.5','V0'),"
        "('" +
        Serial(5) +
        "','stb-5b','311',1,'10.0.0.6','V0'),"
        "('" +
        Serial(9) +
        "','stb-9','311',0,'','');"
        "CREATE TRIGGER refuse_sn BEFORE INSERT ON dev_list FOR EACH ROW IF NEW.sz_sn = '" +
        Serial(10) +
        "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; END IF;"
        "CREATE TRIGGER refuse_version BEFORE UPDATE ON dev_list FOR EACH ROW IF NEW.sz_ver_software = 'V9' "
        "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; END IF");
}

std::vector<std::string> DeviceRows(const RegistrationDb& db) {
    return db.Column(
        "SELECT CONCAT_WS('|',sz_sn,sz_remark,type,status,sz_ip,IFNULL(sz_mac,'-'),sz_ver_software) FROM "
        "dev_list "
        "ORDER BY id");
}

// A storm's registrations mixed with what a batch must keep in order: a serial registered, marked
// offline and registered again on another connection; two new boxes that ask for one name; names
// that rows hold already (one only by the collation); a serial with two rows; a box whose card
// type is unknown; one that reports nothing new; one whose new row the database refuses and one
// whose row's update it refuses after the row was marked online; a MAC address of a box that
// registered in the batch; a KT310's serial. The batches leave what one request after another
// leaves, and every device hears the same.
TEST_F(MainBatches, AMixedBatchLeavesTheRowsAndAnswersOfTheSeries) {
    const std::vector<Step> steps = {
        {Step::kRegister, 301, Serial(1), "stb-1,V1"},
        {Step::kRegister, 302, Serial(2), "stb-2,V1"},
        {Step::kRegister, 303, Serial(3), "stb-3,V1"},
        {Step::kRegister, 304, Serial(6), "stb-6,V1"},
        {Step::kRegister, 305, Serial(7), "stb-6,V1"},
        {Step::kOffline, 0, Serial(6), ""},
        {Step::kRegister, 306, Serial(6), "stb-6,V2"},
        {Step::kRegister, 307, Serial(8, "00009999"), "stb-8,V1"},
        {Step::kRegister, 308, Serial(9), "stb-9,V9"},
        {Step::kRegister, 309, Serial(4), "stb-4,V1"},
        {Step::kRegister, 310, Serial(5), "stb-5,V1"},
        {Step::kMac, 301, "", "00:1A:2B:3C:4D:01"},
        {Step::kRegister, 311, Serial(10), "stb-10,V1"},
        {Step::kKt310Serial, 0, "5000000100000310", "slm-1"},
        {Step::kRegister, 312, Serial(11), "stb-6,V1"},
        {Step::kRegister, 313, Serial(12), "stb-12,V1"},
    };
    std::vector<std::string> seriesRows, seriesAnswers;
    {
        RegistrationDb db;
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(Seed(db));
        ServeOneByOne(steps);
        seriesRows = DeviceRows(db);
        seriesAnswers = Answers();
    }
    Disconnect();
    RegistrationDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(Seed(db));
    EXPECT_EQ(ServeQueued(steps), 2u) << "the MAC address of a box in the batch waits for the next";
    EXPECT_EQ(DeviceRows(db), seriesRows);
    EXPECT_EQ(Answers(), seriesAnswers);
    // What the series gave, as its requests are written.
    EXPECT_EQ(seriesAnswers,
              (std::vector<std::string>{"301:" + kOne + kOne, "302:" + kOne, "303:" + kOne, "304:" + kOne,
                                        "305:" + kOne, "306:" + kOne, "307:" + kZero, "308:" + kZero,
                                        "309:" + kOne, "310:" + kOne, "311:" + kZero, "312:" + kOne,
                                        "313:" + kOne, "kt310:" + kOne}));
    EXPECT_EQ(db.One("SELECT sz_remark FROM dev_list WHERE sz_sn='" + Serial(3) + "'"), "stb-3(1)");
    EXPECT_EQ(db.One("SELECT sz_remark FROM dev_list WHERE sz_sn='" + Serial(4) + "'"), "stb-4(1)");
    EXPECT_EQ(
        db.One("SELECT GROUP_CONCAT(sz_remark ORDER BY id) FROM dev_list WHERE sz_remark LIKE 'stb-6%'"),
        "stb-6,stb-6(1),stb-6(2)");
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_list WHERE sz_sn='" + Serial(10) + "'"), "0");
    EXPECT_EQ(db.One("SELECT status FROM dev_list WHERE sz_sn='" + Serial(9) + "'"), "0")
        << "a request that fails leaves nothing of its own";
    EXPECT_EQ(db.One("SELECT sz_mac FROM dev_list WHERE sz_sn='" + Serial(1) + "'"), "00:1A:2B:3C:4D:01");
    EXPECT_EQ(std::to_string(g_kt310Connections.At(kKt310).sessions.deviceId),
              db.One("SELECT id FROM dev_list WHERE sz_sn='5000000100000310'"))
        << "the KT310 learns its row's id";
    EXPECT_EQ(g_stbConnections.At(307).flags[0].load(), 0)
        << "a refused first registration leaves the box unregistered";
}

// A request whose statement the database refuses, inside a batch of many: it is undone alone and
// answered "#110"; every other request is stored and answered "#111".
TEST_F(MainBatches, ARequestThatFailsInABatchLeavesNothingWhileTheOthersAreStored) {
    RegistrationDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(Seed(db));
    std::vector<Step> steps;
    for (int i = 20; i < 60; ++i)
        steps.push_back({Step::kRegister, 300 + i, Serial(i), "stb-" + std::to_string(i) + ",V1"});
    // Refused by the trigger; its new row would sit among the others.
    steps.insert(steps.begin() + 17, {Step::kRegister, 311, Serial(10), "stb-10,V1"});
    EXPECT_EQ(ServeQueued(steps), 1u);
    for (const std::string& heard : Answers()) {
        if (heard.rfind("311:", 0) == 0) {
            EXPECT_EQ(heard, "311:" + kZero);
        } else {
            EXPECT_EQ(heard.substr(heard.find(':') + 1), kOne) << heard;
        }
    }
    EXPECT_EQ(db.One("SELECT COUNT(*) FROM dev_list WHERE sz_sn='" + Serial(10) + "'"), "0");
    EXPECT_EQ(
        db.One("SELECT COUNT(*) FROM dev_list WHERE sz_sn LIKE '4%' AND status=1 AND sz_ip='127.0.0.9' AND "
               "sz_sn NOT IN ('" +
               Serial(1) + "','" + Serial(2) + "','" + Serial(5) + "','" + Serial(9) + "')"),
        "40");
    EXPECT_EQ(g_stbConnections.At(311).flags[0].load(), 0);
}

// A box is refused for a card type nobody knows and told so at once, while its batch goes on; the
// type is added and another box of it registers, joining the same batch: it is checked against
// the card types as they are after the refusal, as one request after another would be.
TEST_F(MainBatches, ACardTypeAddedAfterARefusalHeardIsSeenByTheNextRequestOfTheBatch) {
    RegistrationDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(Seed(db));
    const std::string database = db.One("SELECT DATABASE()");
    // Holds the batch open: the update of a row that this client keeps locked waits for it.
    MYSQL* locker = zoltest::ConnectTestAdmin(database);
    MYSQL* operatorClient = zoltest::ConnectTestAdmin(database);
    ASSERT_NE(locker, nullptr);
    ASSERT_NE(operatorClient, nullptr);
    ASSERT_TRUE(zoltest::RunSql(locker, "BEGIN"));
    ASSERT_EQ(zoltest::QueryColumn(
                  locker, "SELECT sz_remark FROM dev_list WHERE sz_sn='" + Serial(2) + "' FOR UPDATE"),
              std::vector<std::string>{"stb-2"});

    const platform::ThreadId self = platform::CurrentThreadId();
    ASSERT_TRUE(platform::PostThreadMessage(
        self, MessageOf({Step::kRegister, 301, Serial(8, "00009999"), "stb-8,V1"})));
    ASSERT_TRUE(platform::PostThreadMessage(self, MessageOf({Step::kRegister, 302, Serial(2), "stb-2,V2"})));
    platform::ThreadMessage later = MessageOf({Step::kRegister, 303, Serial(13, "00009999"), "stb-13,V1"});
    const int refusedBox = PairOf(301).client;
    std::string refusal;
    std::thread operatorThread([&] {
        refusal = testing_support::ReadBytes(refusedBox, kZero.size());
        zoltest::RunSql(operatorClient,
                        "INSERT INTO card_type VALUES ('9999','Set-top box','0','stb','STB','2')");
        platform::PostThreadMessage(self, std::move(later));
        zoltest::RunSql(locker, "COMMIT");
    });
    platform::ThreadMessage first;
    ASSERT_EQ(platform::GetThreadMessageFor(first, std::chrono::milliseconds(0)),
              platform::MessageWait::kMessage);
    ServeMainThreadMessage(std::move(first));
    operatorThread.join();
    mysql_close(locker);
    mysql_close(operatorClient);

    EXPECT_EQ(refusal, kZero);
    platform::ThreadMessage left;
    EXPECT_EQ(platform::GetThreadMessageFor(left, std::chrono::milliseconds(0)),
              platform::MessageWait::kTimeout)
        << "the later registration joined the batch";
    EXPECT_EQ(Answers(), (std::vector<std::string>{"301:", "302:" + kOne, "303:" + kOne}));
    EXPECT_EQ(db.One("SELECT CONCAT_WS('|',sz_remark,status) FROM dev_list WHERE sz_sn='" +
                     Serial(13, "00009999") + "'"),
              "stb-13|1");
}

// The COMMIT reaches the server and its answer is lost (the connection breaks, or the read limit
// runs out): the batch's boxes hear "#110", and the same registrations sent again leave one row
// each, whether or not the COMMIT landed.
TEST_F(MainBatches, ABatchWhoseCommitLostItsAnswerIsAnsweredNoAndItsResendsAreStoredOnce) {
    using Loss = testing_support::AnswerLosingProxy::Loss;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    ASSERT_NE(server, nullptr);
    for (const auto& [loss, readTimeout] : {std::pair{Loss::kClose, 0u}, std::pair{Loss::kWithhold, 1u}}) {
        SCOPED_TRACE(loss == Loss::kClose ? "the connection breaks" : "the read limit runs out");
        Disconnect();
        RegistrationDb db;
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(Seed(db));
        testing_support::AnswerLosingProxy proxy(server->host, server->port);
        ASSERT_TRUE(proxy.ok());
        zoltest::MariaDbServer through = *server;
        through.port = proxy.port();
        const std::string name = db.One("SELECT DATABASE()");
        ASSERT_TRUE(testing_support::OpenServiceConnections(through, {{&g_dbZol, name}}, readTimeout));
        std::vector<Step> steps;
        for (int i = 20; i < 30; ++i)
            steps.push_back({Step::kRegister, 300 + i, Serial(i), "stb-" + std::to_string(i) + ",V1"});
        proxy.Arm(std::string("\x03"
                              "COMMIT",
                              7),
                  loss);
        EXPECT_EQ(ServeQueued(steps), 1u);
        EXPECT_EQ(proxy.lost(), 1);
        for (const std::string& heard : Answers())
            EXPECT_EQ(heard.substr(heard.find(':') + 1), kZero) << heard;
        // Sent again: the boxes' commands record their registrations anew.
        EXPECT_EQ(ServeQueued(steps), 1u);
        for (const std::string& heard : Answers())
            EXPECT_EQ(heard.substr(heard.find(':') + 1), kOne) << heard;
        for (int i = 20; i < 30; ++i)
            EXPECT_EQ(db.One("SELECT CONCAT(COUNT(*),'|',MIN(status)) FROM dev_list WHERE sz_sn='" +
                             Serial(i) + "'"),
                      "1|1")
                << i;
        EXPECT_TRUE(LostSessions().empty()) << "the lost COMMIT's session was settled before the resends";
    }
}

// Alarm blocks of many boxes in batches: the rows, their ids and the next id are those that the
// blocks leave one after another; a box that sends again before its answer has its next block in
// the next batch, and hears its answers in the order of its blocks.
TEST_F(MainBatches, AlarmBlocksOfManyBoxesLeaveTheRowsOfTheSeries) {
    std::vector<Step> steps;
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 12; ++i) {
            std::vector<StbChannel> channels;
            for (int c = 0; c < 16; ++c)
                channels.push_back({static_cast<std::int16_t>((c * 5 + round * 3 + i) % 24),
                                    {next(), next(), next(), next(), next(), next()}});
            steps.push_back(
                {Step::kAlarm, 400 + i, Serial(400 + i), StbAlarmPayload(Serial(400 + i), channels)});
        }
        // A block that cannot be read, and a box that sends twice in the batch.
        steps.push_back({Step::kAlarm, 402, Serial(402), StbAlarmPayload(Serial(402), {}, 3)});
        steps.push_back(
            {Step::kAlarm, 401, Serial(401), StbAlarmPayload(Serial(401), {{-5, {1, 2, 3, 4, 5, 6}}})});
    }
    const auto run = [&](bool batched, std::vector<std::string>& rows, std::vector<std::string>& answers) {
        zoltest::ScratchDatabase scratch("zbst");
        std::vector<int> twelve;
        for (int i = 0; i < 12; ++i) twelve.push_back(400 + i);
        ASSERT_NO_FATAL_FAILURE(UseAlarmTables(scratch, twelve));
        if (batched) {
            // Boxes 401 and 402 send twice a round.
            EXPECT_EQ(ServeQueued(steps), 6u);
        } else {
            ServeOneByOne(steps);
        }
        rows = zoltest::QueryColumn(
            scratch.conn(),
            "SELECT CONCAT_WS('|',id,stb_sn,chan_no,dtv_power,mer,ber_prev,ber_post,snr,evm) FROM "
            "alarm_stb_chan ORDER BY id");
        const std::vector<std::string> boxes =
            zoltest::QueryColumn(scratch.conn(), "SELECT stb_sn FROM alarm_stb ORDER BY stb_sn");
        rows.insert(rows.end(), boxes.begin(), boxes.end());
        const std::vector<std::string> nextId = zoltest::QueryColumn(
            scratch.conn(), "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA='" +
                                scratch.name() + "' AND TABLE_NAME='alarm_stb_chan'");
        rows.insert(rows.end(), nextId.begin(), nextId.end());
        answers = Answers();
        g_dbStb.Close();
        Disconnect();
    };
    std::vector<std::string> seriesRows, seriesAnswers, batchRows, batchAnswers;
    run(false, seriesRows, seriesAnswers);
    run(true, batchRows, batchAnswers);
    EXPECT_GT(seriesRows.size(), 12u * 16u);
    EXPECT_EQ(batchRows, seriesRows);
    EXPECT_EQ(batchAnswers, seriesAnswers);
    EXPECT_EQ(seriesAnswers[2], "402:" + kOne + kZero + kOne + kZero + kOne + kZero);
}

// Another client deletes a channel's row between the batch's read of the ids and its update: the
// update finds a row fewer than it names, the batch's blocks go one by one, and the block makes
// that channel's row again with its values; every block is stored and answered yes.
TEST_F(MainBatches, AChannelRowDeletedUnderABatchIsMadeAgainByItsBlock) {
    zoltest::ScratchDatabase scratch("zbsd");
    ASSERT_NO_FATAL_FAILURE(UseAlarmTables(scratch, {410, 411}));
    const auto blockOf = [](int box, std::uint8_t value) {
        return StbAlarmPayload(Serial(box), {{1, {value, 1, 1, 1, 1, 1}},
                                             {2, {value, 2, 2, 2, 2, 2}},
                                             {3, {value, 3, 3, 3, 3, 3}}});
    };
    EXPECT_EQ(ServeQueued({{Step::kAlarm, 410, Serial(410), blockOf(410, 7)},
                           {Step::kAlarm, 411, Serial(411), blockOf(411, 7)}}),
              1u);
    EXPECT_EQ(Answers(), (std::vector<std::string>{"410:" + kOne, "411:" + kOne}));
    const std::string gone = zoltest::QueryColumn(scratch.conn(), "SELECT id FROM alarm_stb_chan WHERE stb_sn='" +
                                                                      Serial(410) + "' AND chan_no=2")
                                 .at(0);

    // The deleter holds the row until the batch's update has reached the server: the update cannot
    // end before the delete does, and finds the row gone either way.
    MYSQL* deleter = zoltest::ConnectTestAdmin(scratch.name());
    MYSQL* watcher = zoltest::ConnectTestAdmin(scratch.name());
    ASSERT_NE(deleter, nullptr);
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(zoltest::RunSql(deleter, "BEGIN"));
    ASSERT_TRUE(zoltest::RunSql(deleter, "DELETE FROM alarm_stb_chan WHERE id=" + gone));
    bool sawWait = false;
    std::thread commitWhenWaited([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!sawWait && std::chrono::steady_clock::now() < until) {
            sawWait = zoltest::QueryColumn(watcher,
                                           "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                           "'update (with%'") ==
                      std::vector<std::string>{"1"};
            if (!sawWait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        zoltest::RunSql(deleter, "COMMIT");
    });
    EXPECT_EQ(ServeQueued({{Step::kAlarm, 410, Serial(410), blockOf(410, 9)},
                           {Step::kAlarm, 411, Serial(411), blockOf(411, 9)}}),
              1u);
    commitWhenWaited.join();
    mysql_close(deleter);
    mysql_close(watcher);
    EXPECT_TRUE(sawWait) << "the batch's update was never seen";
    EXPECT_EQ(Answers(), (std::vector<std::string>{"410:" + kOne, "411:" + kOne}));
    EXPECT_EQ(zoltest::QueryColumn(scratch.conn(),
                                   "SELECT CONCAT_WS('|',stb_sn,chan_no,dtv_power,mer,ber_prev,ber_post,snr,evm) "
                                   "FROM alarm_stb_chan ORDER BY stb_sn,chan_no"),
              (std::vector<std::string>{
                  Serial(410) + "|1|9|1|1|1|1|1", Serial(410) + "|2|9|2|2|2|2|2", Serial(410) + "|3|9|3|3|3|3|3",
                  Serial(411) + "|1|9|1|1|1|1|1", Serial(411) + "|2|9|2|2|2|2|2", Serial(411) + "|3|9|3|3|3|3|3"}));
    g_dbStb.Close();
}

}  // namespace
