/*
 * Tests of the service log, run against a real log file in a temporary directory that the fixture
 * makes the program directory. Most tests write through the public log functions and read the file
 * back, either as raw bytes, where the prefix, code page and line ends matter, or as lines with
 * the prefix taken off. The tests of repeats check two sides at once: few lines reach the file,
 * yet the counts add up to the number of calls. Those counts depend on time, so the tests set
 * upper bounds or poll up to a deadline instead of expecting an exact number of lines. The masking
 * of command lines is checked apart, from a table, without a file.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "log_capture.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace {

using testing_support::ReadFileBytes;
using testing_support::ReadLogLines;
using testing_support::TempDir;

// GoogleTest builds a new fixture for each test, so each starts with an empty directory and no log
// file in it.
class LogTest : public ::testing::Test {
protected:
    // The file as it stands on disk: prefix, GBK bytes and CR LF included. Tests of the exact
    // format need this, as the line readers leave these out.
    std::string LogBytes() const { return ReadFileBytes(dir_.File("ZolServerLOG.txt")); }

    // Must stay declared before programDirectory_: members are built in order of declaration, and
    // that one takes its path from here. Destruction runs the other way, so the directory outlives
    // its use as program directory.
    TempDir dir_;
    testing_support::ProgramDirectory programDirectory_{dir_.path()};
};

// The head of a log line for the second `t`, in local time. The widths are fixed: 19 characters of
// date and time plus " -- " make 23, the offset the tests use to skip it.
std::string Prefix(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d -- ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

TEST_F(LogTest, LineIsLocalTimePrefixGbkMessageAndCrLf) {
    std::time_t before = std::time(nullptr);
    WriteLog("ZolServer 服务启动成功...");
    std::time_t after = std::time(nullptr);
    // The same message in GBK, two bytes for each Chinese character, spelled as escapes because
    // this source is UTF-8.
    const std::string gbk = "ZolServer \xB7\xFE\xCE\xF1\xC6\xF4\xB6\xAF\xB3\xC9\xB9\xA6...\r\n";
    std::string bytes = LogBytes();
    ASSERT_EQ(bytes.size(), 23 + gbk.size());
    EXPECT_EQ(bytes.substr(23), gbk);
    bool matched = false;
    // The clock may pass into the next second during the call, so the prefix of any second from
    // `before` to `after` is accepted.
    for (std::time_t t = before; t <= after; ++t) matched = matched || bytes.substr(0, 23) == Prefix(t);
    EXPECT_TRUE(matched) << bytes.substr(0, 23);
}

TEST_F(LogTest, ArgumentsAreGbkAndWrittenByteForByte) {
    // The argument is already GBK, so a second conversion would spoil it; the format also covers a
    // negative number and an escaped percent sign.
    WriteLog("ZolServer(%s) %d%%", "\xD6\xD0\xCE\xC4", -4);
    // 0xFF is no valid GBK lead byte: it shows that the text is not checked or converted on its
    // way to the file.
    WriteLogGbk("raw \xFF\xD6 bytes");
    std::string bytes = LogBytes();
    // Two prefixes of 23 bytes make 46, so the offsets taken below lie inside the text.
    ASSERT_GT(bytes.size(), 46u);
    std::size_t second = bytes.find("\r\n") + 2;
    EXPECT_EQ(bytes.substr(23, second - 23), "ZolServer(\xD6\xD0\xCE\xC4) -4%\r\n");
    EXPECT_EQ(bytes.substr(second + 23), "raw \xFF\xD6 bytes\r\n");
}

TEST_F(LogTest, MessagesAreCutAtOneThousandBytesOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    // With the two-byte character after it this makes 1001 bytes. A plain cut at 1000 would leave
    // the lead byte D6 alone at the end, so the whole character has to go and 999 bytes remain.
    // After 998 bytes the same character ends exactly at 1000 and stays; only the "z" is lost.
    const std::string a999(999, 'a');
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly 1000", std::string(1000, 'x'), std::string(1000, 'x')},
        {"1001 loses one", std::string(1001, 'y'), std::string(1000, 'y')},
        {"a GBK character across the cut goes whole", a999 + "\xD6\xD0", a999},
        {"a GBK character that ends at the cut stays", std::string(998, 'b') + "\xD6\xD0z",
         std::string(998, 'b') + "\xD6\xD0"},
        {"line feed inside becomes CR LF", "one\ntwo", "one\r\ntwo"},
        {"text after a NUL is not part of the message", std::string("head\0tail", 9), "head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file for each case, so that the bytes after the first prefix are this case's
        // line and nothing else.
        std::remove(dir_.File("ZolServerLOG.txt").c_str());
        WriteLogGbk(c.message);
        std::string bytes = LogBytes();
        // The least a line can be, with an empty message: 23 bytes of prefix and 2 of CR LF.
        ASSERT_GE(bytes.size(), 25u);
        EXPECT_EQ(bytes.substr(23), c.written + "\r\n");
    }
    // Formatting goes through the same cut: 1023 bytes at most before the line end.
    std::remove(dir_.File("ZolServerLOG.txt").c_str());
    WriteLog("%s", std::string(5000, 'z').c_str());
    // The 1023 bytes are the prefix of 23 and the message cut at 1000; CR LF comes on top.
    EXPECT_EQ(LogBytes().size(), 1023u + 2);
}

TEST_F(LogTest, ManyThreadsLoseNoLine) {
    constexpr int kThreads = 16;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value, since the loop goes on changing its own while the threads run.
        // Thread and line number make each text unique, so no line can be folded into a repeat
        // count.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) WriteLog("ZolServer(测试) 线程%d 行%d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> messages = ReadLogLines(dir_.path());
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
    // Equal sizes show that no line came twice; the lookups below then show that none is missing
    // or mixed with another thread's.
    std::set<std::string> unique(messages.begin(), messages.end());
    EXPECT_EQ(unique.size(), messages.size());
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            EXPECT_EQ(unique.count("ZolServer(测试) 线程" + std::to_string(t) + " 行" + std::to_string(i)),
                      1u);
        }
    }
}

// A writer that held on to the removed file would lose "second", as on POSIX systems writes to an
// unlinked file reach no name.
TEST_F(LogTest, FileRemovedWhileRunningIsCreatedAgain) {
    WriteLog("first");
    std::remove(dir_.File("ZolServerLOG.txt").c_str());
    WriteLog("second");
    EXPECT_EQ(ReadLogLines(dir_.path()), std::vector<std::string>{"second"});
}

TEST_F(LogTest, UnwritableDirectoryDropsTheLineQuietly) {
    {
        testing_support::ProgramDirectory unwritable(dir_.File("no/such/dir"));
        WriteLog("lost");
    }
    WriteLog("kept");
    EXPECT_EQ(ReadLogLines(dir_.path()), std::vector<std::string>{"kept"});
}

// A line that comes again and again is written once, byte for byte, and its repeats are counted
// in "... repeated N times" lines, at most one a second, the last before the next other line.
TEST_F(LogTest, RepeatedLinesAreCountedNotWrittenAgain) {
    // One call is written and 19999 are counted, however many count lines they are spread over.
    constexpr int kRepeats = 20000;
    const std::string gbk = "ZolServer(\xD6\xD0\xCE\xC4) \xB7\xFE\xCE\xF1 x";
    for (int i = 0; i < kRepeats; ++i) WriteLogGbk(gbk);
    WriteLog("other");
    // A repeat of one, still pending when "last" arrives: it must come out as "... repeated 1
    // times" between the two.
    WriteLog("other");
    WriteLog("last");
    const std::string bytes = LogBytes();
    EXPECT_EQ(bytes.substr(23, gbk.size() + 2), gbk + "\r\n") << "the first line as it came";
    const std::vector<std::string> messages = ReadLogLines(dir_.path());
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages.front(), "ZolServer(中文) 服务 x");
    unsigned long counted = 0;
    // Starts after the first line and stops at the first line that is no count, which is "other";
    // so k - 1 is the number of count lines.
    std::size_t k = 1;
    for (; k < messages.size(); ++k) {
        unsigned long n = 0;
        if (std::sscanf(messages[k].c_str(), "... repeated %lu times", &n) != 1) break;
        counted += n;
    }
    EXPECT_EQ(counted, static_cast<unsigned long>(kRepeats - 1));
    EXPECT_LE(k - 1, 3u) << "at most one count a second, and this took well under that many";
    EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<long>(k), messages.end()),
              (std::vector<std::string>{"other", "... repeated 1 times", "last"}));
}

// The count of a line that is the last for a while comes on its own, a second after the line.
TEST_F(LogTest, TheCountOfTheLastLineIsWrittenWithoutAnotherLine) {
    for (int i = 0; i < 3; ++i) WriteLog("quiet after this");
    std::vector<std::string> messages;
    // Polls rather than sleeping a fixed second, so a slow machine gets up to ten and a fast one
    // goes on as soon as the count appears. The steady clock keeps the limit free of changes to
    // the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        messages = ReadLogLines(dir_.path());
        if (messages.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"quiet after this", "... repeated 2 times"}));
}

// The same text in another program directory is another log's first line.
TEST_F(LogTest, ALineRepeatedInAnotherLogIsWrittenThere) {
    WriteLog("same");
    TempDir other;
    {
        testing_support::ProgramDirectory there(other.path());
        WriteLog("same");
    }
    EXPECT_EQ(ReadLogLines(other.path()), std::vector<std::string>{"same"});
    EXPECT_EQ(ReadLogLines(dir_.path()), std::vector<std::string>{"same"});
}

// A failure that repeats across requests, other lines between its times, is written once; its
// repeats are counted and written with it at most once a second, so that none is lost from view.
TEST_F(LogTest, AFailureThatRepeatsBetweenOtherLinesIsCountedNotWrittenAgain) {
    constexpr int kRequests = 2000;
    int written = 0;
    for (int i = 0; i < kRequests; ++i) {
        // A different line between the failures each time, so that the plain counting of adjacent
        // repeats can't be what folds them.
        WriteLog("request %d", i);
        if (WriteFailureLog("ZolServer(测试) 数据库拒绝写入")) ++written;
    }
    EXPECT_LE(written, 1) << "only its first time is written at once";
    std::size_t lines = 0;
    for (const std::string& line : ReadLogLines(dir_.path()))
        lines += line == "ZolServer(测试) 数据库拒绝写入";
    EXPECT_LE(lines, 4u) << "at most once a second, and this took well under that many";
    std::size_t failures = 0;
    std::set<std::string> requests;
    // Here a counted repeat has to come out as a message of its own, so 2000 calls give 2000
    // messages although at most 4 such lines stand in the file.
    for (const std::string& m : testing_support::ReadLogMessages(dir_.path())) {
        failures += m == "ZolServer(测试) 数据库拒绝写入";
        if (m.rfind("request ", 0) == 0) requests.insert(m);
    }
    EXPECT_EQ(failures, static_cast<std::size_t>(kRequests)) << "every one is counted";
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kRequests)) << "the other lines are all there";
}

// Another failure is written at once; the count of one that stops comes on its own a second later.
TEST_F(LogTest, AnotherFailureIsWrittenAndTheLastCountComesWithoutAnotherLine) {
    EXPECT_TRUE(WriteFailureLog("failure %s", "a"));
    WriteLog("between");
    EXPECT_TRUE(WriteFailureLog("failure %s", "b"));
    EXPECT_FALSE(WriteFailureLog("failure %s", "a"));
    EXPECT_FALSE(WriteFailureLog("failure %s", "a"));
    WriteLog("after");
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        lines = ReadLogLines(dir_.path());
        if (lines.size() >= 6) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The two counted calls of "failure a" appear as the line written again, which stands for one,
    // and "repeated 1 times" for the other.
    EXPECT_EQ(lines, (std::vector<std::string>{"failure a", "between", "failure b", "after", "failure a",
                                               "... repeated 1 times"}));
}

// A flood's refusals of one kind, each naming another address, are written once and then counted
// with their addresses: each line written again names the latest address and is followed by its
// count and how many addresses it came from. Another kind is written at its first time.
TEST_F(LogTest, AFloodOfOneKindIsCountedWithItsAddresses) {
    constexpr int kRefusals = 3000;
    const char* addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    for (int i = 0; i < kRefusals; ++i) {
        WriteFloodLog("refused|6001", addresses[i % 5], "port %d refused %s", 6001, addresses[i % 5]);
        if (i == 10) WriteFloodLog("yielded|6001", "10.0.0.9", "port %d yielded %s", 6001, "10.0.0.9");
        WriteLog("other");
    }
    // Brings out the repeats still pending, without which the total below would fall short of
    // 3000.
    FlushLogRepeats();
    const std::vector<std::string> messages = testing_support::ReadLogMessages(dir_.path());
    const std::vector<std::string> lines = ReadLogLines(dir_.path());
    std::size_t refused = 0, yielded = 0, written = 0;
    for (const std::string& m : messages) {
        refused += m.rfind("port 6001 refused 10.0.0.", 0) == 0;
        yielded += m == "port 6001 yielded 10.0.0.9";
    }
    EXPECT_EQ(refused, static_cast<std::size_t>(kRefusals)) << "every one is counted";
    EXPECT_EQ(yielded, 1u);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].rfind("port 6001 refused 10.0.0.", 0) != 0) continue;
        ++written;
        if (written == 1) {
            EXPECT_EQ(lines[k], "port 6001 refused 10.0.0.1") << "the first as it came";
            continue;
        }
        // Written again: its count and addresses follow it.
        ASSERT_LT(k + 1, lines.size());
        unsigned long count = 0, from = 0;
        // Room for the 15 characters that %15s allows and the closing NUL.
        char word[16] = {};
        ASSERT_EQ(
            std::sscanf(lines[k + 1].c_str(), "... repeated %lu times from %lu %15s", &count, &from, word), 3)
            << lines[k + 1];
        EXPECT_GE(from, 1u);
        EXPECT_LE(from, 5u);
        EXPECT_STREQ(word, from == 1 ? "address" : "addresses");
    }
    EXPECT_GE(written, 2u) << "written again at the end with its count";
    EXPECT_LE(written, 6u) << "at most once a second, and this took well under that many";
}

// A failure is remembered per log: in another program directory it is that log's first line.
TEST_F(LogTest, AFailureInAnotherLogIsWrittenThere) {
    EXPECT_TRUE(WriteFailureLog("refused"));
    TempDir other;
    {
        testing_support::ProgramDirectory there(other.path());
        EXPECT_TRUE(WriteFailureLog("refused"));
    }
    EXPECT_EQ(ReadLogLines(other.path()), std::vector<std::string>{"refused"});
    EXPECT_EQ(ReadLogLines(dir_.path()), std::vector<std::string>{"refused"});
}

struct MaskCase {
    const char* line;
    const char* masked;
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, KeepsKeywordsHidesParameters) {
    EXPECT_EQ(MaskCommandLineForLog(GetParam().line), GetParam().masked);
}

// The first blank or tab after the keyword starts the parameters, which become "***" whatever
// their length, with a single space before it. Blanks and line ends around a command are trimmed
// first, so "  ZOLI:DATE?  " has no parameters and gets no mask.
INSTANTIATE_TEST_SUITE_P(Cases, MaskTable,
                         ::testing::Values(MaskCase{"ZOLI:SYNC:USER bob,pw", "ZOLI:SYNC:USER ***"},
                                           MaskCase{"  ZOLI:DATE?  ", "ZOLI:DATE?"},
                                           MaskCase{"ZOLI:DATE?\r\n", "ZOLI:DATE?"},
                                           MaskCase{"A\tsecret", "A ***"}, MaskCase{"", ""}));

}  // namespace
