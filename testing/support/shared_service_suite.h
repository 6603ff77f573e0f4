// A gtest fixture for end-to-end suites whose cases share one running service: the admin
// connection to the test MariaDB, the suite's rows removed, seeded and removed again, the service
// started once before the first case and stopped after the last; and the blocks their devices
// exchange with it.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "running_service.h"
#include "test_mariadb.h"

namespace testing_support {

// `Suite` derives from SharedServiceSuite<Suite>, befriends it and provides the static hooks
//   void ChooseIds()   the ids and names of this run, before anything touches the database;
//   void RemoveRows()  removes every row the suite may have left (before seeding and at the end);
//   bool Seed()        inserts the suite's rows; false leaves the service unstarted;
// and may provide
//   void Configure(RunningService&)  what the service needs before its start (settings, environment).
// The state below is per suite, as each Suite instantiates the template on its own.
template <class Suite>
class SharedServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        admin_ = zoltest::ConnectTestAdmin("zol");
        if (admin_ == nullptr) return;
        Suite::ChooseIds();
        Suite::RemoveRows();
        seeded_ = Suite::Seed();
        if (!seeded_) return;
        service_ = new RunningService;
        if constexpr (requires { Suite::Configure(*service_); }) Suite::Configure(*service_);
        std::string why;
        started_ = service_->Start(&why);
        if (!started_) startFailure_ = why;
    }
    static void TearDownTestSuite() {
        if (service_ != nullptr) {
            EXPECT_TRUE(service_->Stop());
            delete service_;
            service_ = nullptr;
        }
        if (admin_ != nullptr) {
            Suite::RemoveRows();
            mysql_close(admin_);
            admin_ = nullptr;
        }
    }
    void SetUp() override {
        ASSERT_NE(admin_, nullptr) << "no test MariaDB";
        ASSERT_TRUE(seeded_);
        ASSERT_TRUE(started_) << startFailure_;
    }
    void TearDown() override {
        if (HasFailure() && service_ != nullptr) service_->ShowLogEnd();
    }

    // The service's answers 1 and 0 to a device.
    static inline const std::string kOne = "#111\r\n";
    static inline const std::string kZero = "#110\r\n";

    // `payload` as a definite-length block: '#', the digit count, the length, the bytes, CR LF.
    static std::string Block(const std::string& payload) {
        const std::string length = std::to_string(payload.size());
        std::string block = "#";
        block.append(std::to_string(length.size())).append(length).append(payload).append("\r\n");
        return block;
    }

    // Polls `done` every 50 ms for up to `seconds`: true as soon as it holds.
    static bool Eventually(const std::function<bool()>& done, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Runs `sql` as the admin; a failure is a failure of the case that ran it.
    static bool Run(const std::string& sql) {
        std::string error;
        const bool ok = zoltest::RunSql(admin_, sql, &error);
        EXPECT_TRUE(ok) << sql.substr(0, 300) << ": " << error;
        return ok;
    }
    static std::vector<std::string> All(const std::string& sql) { return zoltest::QueryColumn(admin_, sql); }
    // The last value of the first column, or "<none>".
    static std::string One(const std::string& sql) {
        const std::vector<std::string> rows = All(sql);
        return rows.empty() ? "<none>" : rows.back();
    }

    static inline MYSQL* admin_ = nullptr;
    static inline RunningService* service_ = nullptr;
    static inline bool seeded_ = false;
    static inline bool started_ = false;
    static inline std::string startFailure_;
};

}  // namespace testing_support
