// What the CSV parser tests share: fixtures written as UTF-8 lines (turned into GBK with iconv
// where a test needs it), a per-test log directory, and readable forms of the parsed columns.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "history/csv_text_table.h"
#include "history/history_records.h"
#include "log_capture.h"
#include "platform/codepage.h"
#include "temp_dir.h"

namespace history_test {

// The lines joined, each ended by CR LF, as an instrument writes them.
inline std::string CsvLines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) {
        text.append(line);
        text.append("\r\n");
    }
    return text;
}

inline std::string ToGbk(const std::string& utf8) {
    std::string gbk;
    EXPECT_TRUE(platform::Utf8ToGbk(utf8, gbk)) << utf8;
    return gbk;
}

inline std::string U8(std::u16string_view text) {
    std::string utf8;
    EXPECT_TRUE(platform::Utf16ToUtf8(text, utf8));
    return utf8;
}

inline std::vector<std::string> U8(const TextList& list) {
    std::vector<std::string> out;
    for (const std::u16string& text : list) out.push_back(U8(text));
    return out;
}

using Strings = std::vector<std::string>;

class CsvParseTest : public ::testing::Test {
public:
    static constexpr int kConnection = 17;

protected:
    void SetUp() override {
        SetModuleDirectoryForTesting(dir_.path());
        g_csvCodePages[kConnection] = 65001;
    }
    void TearDown() override { SetModuleDirectoryForTesting(""); }

    void Load(const std::string& text, int codePage = 65001) {
        ASSERT_TRUE(table_.Parse(text));
        g_csvCodePages[kConnection] = codePage;
    }

    std::vector<std::string> Log() const { return testing_support::ReadLogMessages(dir_.path()); }
    void ClearLog() const { std::filesystem::remove(dir_.File("ZolServerLOG.txt")); }

    testing_support::TempDir dir_;
    CsvTextTable table_;
};

}  // namespace history_test
