// A suite of cases on one KT310 connection record against one set of scratch databases (DownloadDb,
// UploadDb): the databases are made once for the suite and emptied before each case, the record
// starts and ends every case reset, the service's log goes to a directory of the case's own.
// A suite with more to set up calls this SetUp first, in ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "log_capture.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace testing_support {

template <typename Db, int Conn>
class Kt310RecordDbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db_ = new Db; }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db.Clear());
        g_kt310Connections.Reset(Conn);
    }
    void TearDown() override { g_kt310Connections.Reset(Conn); }

    static Kt310Connection& C() { return g_kt310Connections.At(Conn); }
    // Whether a line of the service's log holds `part`.
    bool Logged(const std::string& part) const {
        const std::vector<std::string> lines = ReadLogMessages(dir.path());
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    static inline Db* db_ = nullptr;
    TempDir dir;
    ProgramDirectory programDirectory{dir.path()};
    const Db& db = *db_;
};

}  // namespace testing_support
