// C-CMTS record lists stored by the built program on both sides of a month's end: the service
// runs under libfaketime, whose offset this suite writes to a file the library reads at every
// clock call, so the lists arrive at 23:59:50 of the month's last day and 10 s into the next
// month. Both monthly tables are created and filled, and read back row by row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history_upload_bytes.h"
#include "running_service.h"
#include "shared_service_suite.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;

constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::string N(long long v) { return std::to_string(v); }

// Local time `text` ("2031-01-31 23:59:50") in seconds.
std::time_t Local(const char* text) {
    std::tm t{};
    t.tm_isdst = -1;
    std::sscanf(text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                &t.tm_sec);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return std::mktime(&t);
}

class CcmtsMonthEndToEnd : public testing_support::SharedServiceSuite<CcmtsMonthEndToEnd> {
    friend class testing_support::SharedServiceSuite<CcmtsMonthEndToEnd>;

protected:
    static void ChooseIds() {
        const long pid = static_cast<long>(getpid());
        // Four digits at most, as the class command takes them.
        type_ = 4000 + static_cast<int>(pid % 1000) * 3;
        user_ = "cm" + N(pid % 1000000);
        char text[32];
        std::snprintf(text, sizeof text, "7%07ld%08d", pid % 10000000, type_);
        serial_ = text;
    }
    static bool Seed() {
        return Run("INSERT INTO kt090.card_type VALUES ('" + N(type_) + "','KT310','0','slm','KT310','1')") &&
               Run("INSERT INTO kt090.user(id,pwd,nEnable) VALUES ('" + user_ + "','pw',1)");
    }
    static void RemoveRows() {
        Run("DELETE FROM kt090.card_type WHERE id='" + N(type_) + "';DELETE FROM kt090.user WHERE id='" +
            user_ + "';DELETE FROM zol.dev_list WHERE sz_sn='" + serial_ + "'");
        // Only this suite's service lives in these months.
        for (const char* table : {"c_cmts_hist_down_203101", "c_cmts_hist_up_203101",
                                  "c_cmts_hist_down_203102", "c_cmts_hist_up_203102"})
            Run(std::string("DROP TABLE IF EXISTS ds_data.") + table);
    }
    static void Configure(testing_support::RunningService& service) {
        clockFile_ = service.dir() + "/faketime.rc";
        SetClock(0);
        service.AddEnvironment(std::string("LD_PRELOAD=") + kFakeTime);
        service.AddEnvironment("FAKETIME_TIMESTAMP_FILE=" + clockFile_);
        service.AddEnvironment("FAKETIME_NO_CACHE=1");
        // Waits and time limits keep the real monotonic clock.
        service.AddEnvironment("FAKETIME_DONT_FAKE_MONOTONIC=1");
        // The sanitizer's runtime then is not the first library of the program.
        const char* asan = std::getenv("ASAN_OPTIONS");
        service.AddEnvironment(std::string("ASAN_OPTIONS=") +
                               (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    }
    // The service's clock from now on: `offset` seconds ahead of the real one.
    static void SetClock(long long offset) {
        const std::string tmp = clockFile_ + ".new";
        std::ofstream(tmp) << (offset >= 0 ? "+" : "") << offset << "\n";
        std::filesystem::rename(tmp, clockFile_);
    }
    // The service's clock shows `local` now.
    static void ClockAt(const char* local) {
        SetClock(static_cast<long long>(Local(local) - std::time(nullptr)));
    }

    void SignIn(DeviceClient& d) {
        ASSERT_TRUE(d.Connect(service_->ports().kt310));
        ASSERT_EQ(d.Ask("ZOLInstrument:CLASs " + N(type_) + ",KT310,slm"), kOne);
        ASSERT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + serial_ + ",V1"), kOne);
        ASSERT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne);
    }
    // A stored list is not answered, and a command that reaches the service with the block is
    // dropped with it: the next command waits for the list's rows in `month`'s tables.
    void SendList(DeviceClient& d, const char* month,
                  const std::vector<testing_support::CcmtsSpec>& records) {
        ASSERT_EQ(d.Ask("ZOLInstrument:PUSH:CCMTs"), kOne);
        ASSERT_TRUE(d.Write(Block(testing_support::CcmtsUpload(records))));
        ASSERT_TRUE(Eventually([&] { return StoredRows(month) == records.size(); }));
        EXPECT_EQ(d.Ask("ZOLInstrument:SYNC:USER " + user_ + ",pw"), kOne);
    }
    static std::size_t StoredRows(const char* month) {
        std::size_t rows = 0;
        for (const char* kind : {"down", "up"}) {
            const std::string table = std::string("c_cmts_hist_") + kind + "_" + month;
            if (One("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='ds_data' AND "
                    "table_name='" +
                    table + "'") == "1")
                rows +=
                    std::stoul(One("SELECT COUNT(*) FROM ds_data." + table + " WHERE sn='" + serial_ + "'"));
        }
        return rows;
    }
    static std::vector<std::string> Rows(const std::string& table, const char* columns) {
        return All(std::string("SELECT CONCAT_WS(',',") + columns + ") FROM ds_data." + table +
                   " WHERE sn='" + serial_ + "' ORDER BY id");
    }

    static inline int type_ = 0;
    static inline std::string user_;
    static inline std::string serial_;
    static inline std::string clockFile_;
};

TEST_F(CcmtsMonthEndToEnd, ListsOnBothSidesOfAMonthsEndFillTheirOwnMonthsTables) {
    ASSERT_TRUE(std::filesystem::exists(kFakeTime))
        << "faketime is not installed (scripts/install-deps test)";
    DeviceClient d;
    SignIn(d);
    ClockAt("2031-01-31 23:59:50");
    SendList(
        d, "203101",
        {{.type = 0, .freq = 474000000, .qam = 256, .sr = 6875, .level = 62.5f, .mer = 38.0f, .preBer = 1e-7},
         {.type = 1, .freq = 30000000, .bw = 6400000, .qam = 64, .level = 101.5f}});
    ClockAt("2031-02-01 00:00:10");
    SendList(
        d, "203102",
        {{.type = 0, .freq = 482000000, .qam = 64, .sr = 5217, .level = 60.0f, .mer = 35.5f, .postBer = 2e-9},
         {.type = 0, .freq = 490000000, .qam = 256, .sr = 6875, .level = 61.0f, .mer = 36.0f},
         {.type = 1, .freq = 35000000, .bw = 3200000, .qam = 16, .level = 99.0f}});
    SetClock(0);

    const char* down = "LEFT(tdatetime,16),npoint,nfreq,nqam,fpower,fmer,nSR,dber_pre,dber_post";
    const char* up = "LEFT(tdatetime,16),npoint,nfreq,nbw,nqam,fpower";
    EXPECT_EQ(Rows("c_cmts_hist_down_203101", down),
              std::vector<std::string>{"2031-01-31 23:59,1,474000000,256,62.5,38,6875,0.0000001,0"});
    EXPECT_EQ(Rows("c_cmts_hist_up_203101", up),
              std::vector<std::string>{"2031-01-31 23:59,1,30000000,6400000,64,101.5"});
    EXPECT_EQ(Rows("c_cmts_hist_down_203102", down),
              (std::vector<std::string>{"2031-02-01 00:00,1,482000000,64,60,35.5,5217,0,0.000000002",
                                        "2031-02-01 00:00,2,490000000,256,61,36,6875,0,0"}));
    EXPECT_EQ(Rows("c_cmts_hist_up_203102", up),
              std::vector<std::string>{"2031-02-01 00:00,1,35000000,3200000,16,99"});
}

}  // namespace
