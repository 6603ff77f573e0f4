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
#include "program_directory.h"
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

// An upload that lists every section and holds each, in an order of its own; `version` chooses
// its code page.
inline std::string WholeUpload(const std::string& version) {
    return CsvLines({
        "<Version>," + version,
        "Serial Num,KT3100000001",
        "Operator Name,王工",
        "Date,2024-03-05",
        "Time,09:05:00",
        "Project,12",
        "Sync,No",
        "Level Unit,dBmV",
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
        "Gis Information",
        "",
        // The sections in an order of their own, not the order of the list.
        "[Spectrum]",
        "No.,Freq (MHz),Level (dBmV),QLTY",
        "1,5.000,10.5,合格",
        "2,6.500,11.0,合格",
        "",
        "[Channel Scan]",
        "No.,Ch,Level/Power (dBmV),MER (dB)",
        "1,频道1,10.5,38",
        "",
        "[Channel Scan Result]",
        "Item,Result,QLTY",
        "Level,Pass,合格",
        "",
        "[Analog Channel Test]",
        "No.,Ch,DP (°),DG (%)",
        "1,A1,2.5,3.1",
        "",
        "[Digital Channel Test]",
        "No.,SAVE CONS,Ch,Power (dBmV),Lock Status",
        "1,否,D1,5.5,锁定",
        "",
        "[Tilt]",
        "No.,Ch,TILT (dB)",
        "1,T1,1.5",
        "",
        "[Spectrum Setting]",
        "No.,Item,Value",
        "1,<Span>,100 MHz",
        "",
        "[Constellation]",
        "Ch,Mode",
        "C1,256QAM",
        "No.,Point x,Point y",
        "1,0.5,-0.5",
        "",
        "[CM Information]",
        "No.,STD CH,CM MAC",
        "1,S1,00:11:22:33:44:55",
        "",
        "[CM Downstream]",
        "STD CH,ID",
        "S1,1",
        "No.,Level (dBmV)",
        "1,5.5",
        "",
        "[CM Upstream]",
        "STD CH,ID",
        "S1,1",
        "ID,BW (MHz)",
        "2,6.4",
        "",
        "[CM Configure File]",
        "STD CH,EIA CH,Freq (MHz),ID",
        "S1,1,474.00,1",
        "配置行",
        "",
        "[Equalizer Taps]",
        "STD CH,Freq (MHz)",
        "S1,474.00",
        "No.,Delay (μs)",
        "1,0.1",
        "",
        "[Gis Information]",
        "SMID,CODE,ADDRESS",
        "7,A01,东路",
        "",
    });
}

using Strings = std::vector<std::string>;

// The tables of the connection that the tests upload on, kept from test to test as a connection
// keeps them from one upload to the next.
inline CsvHistoryTables connectionTables;

class CsvParseTest : public ::testing::Test {
protected:
    void SetUp() override { connectionTables.csvCodePages = 65001; }

    void Load(const std::string& text, int codePage = 65001) {
        ASSERT_TRUE(table_.Parse(text));
        connectionTables.csvCodePages = codePage;
    }

    std::vector<std::string> Log() const { return testing_support::ReadLogMessages(dir_.path()); }
    void ClearLog() const { std::filesystem::remove(dir_.File("ZolServerLOG.txt")); }

    testing_support::TempDir dir_;
    testing_support::ProgramDirectory programDirectory_{dir_.path()};
    CsvTextTable table_;
};

}  // namespace history_test
