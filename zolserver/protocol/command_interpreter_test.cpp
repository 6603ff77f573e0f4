/*
 * Feeds bytes to a command interpreter one receive at a time and checks what it ran, answered and
 * logged. The file path command is overridden with a recorder, so g_seen holds the commands that
 * ran, while h.Sent() and h.Logged() show the answers and the log. A true result of h.Feed() means
 * the connection may stay open, false that it is to be closed. The recorder's state is global, so
 * the fixture resets it before each test.
 */
#include "protocol/command_interpreter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "platform/environment.h"
#include "protocol_harness.h"

namespace {

using testing_support::HandlerOverride;
using testing_support::ProtocolHarness;

// What the path command saw, in order; it answers as a Web command does.
std::vector<std::string> g_seen;
bool g_failPath = false;

bool RecordPath(CNetCmd_KP& self, ScpiParsedCommandRecord& command, const char*) {
    g_seen.push_back(command.texts.empty() ? std::string("<none>") : command.texts[0]);
    if (g_failPath) return ReplyCommandFailure(self, *FindZolCommandInfo(command.commandCode));
    return SendCommandReply(self, *FindZolCommandInfo(command.commandCode), kReplySuccess,
                            kReplySuccessLength);
}

class InterpreterTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        g_failPath = false;
        h.interpreter.webClientNumber = 1;
    }
    ProtocolHarness h;
    HandlerOverride path{CmdSetFileSavePath, &RecordPath};
};

TEST_F(InterpreterTest, ALineThatDoesNotParseIsAnsweredAndEndsTheConnection) {
    EXPECT_FALSE(h.Feed("NOT:A:COMMand 1,2\r\nZOLW:FILE:PATH a\r\n"));
    // The block header counts its bytes: '#', one length digit, then 6 for "err:-3".
    EXPECT_EQ(h.Sent(), "#16err:-3\r\n");
    EXPECT_TRUE(g_seen.empty());  // the lines behind it are not run
    EXPECT_TRUE(h.Logged("ZolServer 网络命令解析错误 - NOT:A:COMMand ***"));
    EXPECT_TRUE(h.interpreter.parsedCommands.empty());
}

// ZOLW and ZOLWEB are two spellings of one keyword and reach the same handler. Each command sends
// its own answer, in the order of the lines.
TEST_F(InterpreterTest, TwoCommandsInOneReceiveBothRun) {
    EXPECT_TRUE(h.Feed("ZOLW:FILE:PATH a\r\nZOLWEB:FILE:PATH b\r\n"));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(h.Sent(), "#15err:0\r\n#15err:0\r\n");
    EXPECT_TRUE(h.interpreter.parsedCommands.empty());
}

struct SplitCase {
    std::vector<std::string> receives;
    std::vector<std::string> seen;
};

class SplitReceives : public InterpreterTest, public ::testing::WithParamInterface<SplitCase> {};

// Each receive must return true, even one that stops inside a line. PendingLine() must be empty at
// the end, so no byte of a heartbeat or line end is left to spoil the next line.
TEST_P(SplitReceives, LinesAreCompletedByTheNextReceive) {
    for (const std::string& r : GetParam().receives) EXPECT_TRUE(h.Feed(r)) << r;
    EXPECT_EQ(g_seen, GetParam().seen);
    EXPECT_TRUE(h.interpreter.PendingLine().empty());
}

// In the second case the CR arrives alone and stays pending, since only a CR LF pair completes a
// receive. In the last case the heartbeat follows a command in the same receive, so it is dropped
// as a line of its own and not at the front of the bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitReceives,
    ::testing::Values(SplitCase{{"ZOLW:FILE:PA", "TH x\r\n"}, {"x"}},
                      SplitCase{{"ZOLW:FILE:PATH x\r", "\n"}, {"x"}},
                      SplitCase{{"Z", "OLW:FILE:", "PATH x", "\r\n"}, {"x"}},
                      SplitCase{{"ZOLW:FILE:PATH a\r\nZOLW:FILE:PA", "TH b\r\n"}, {"a", "b"}},
                      // empty lines and lone CR or LF separate lines too
                      SplitCase{{"\r\n\r\nZOLW:FILE:PATH a\r\n"}, {"a"}},
                      SplitCase{{"ZOLW:FILE:PATH a\rZOLW:FILE:PATH b\r\n"}, {"a", "b"}},
                      SplitCase{{"ZOLW:FILE:PATH a\n\nZOLW:FILE:PATH b\r\n"}, {"a", "b"}},
                      // heartbeats between lines are dropped
                      SplitCase{{"#14LIVE\r\n", "ZOLW:FILE:PATH a\r\n", "#14LIVE\r\n#14LIVE\r\n"}, {"a"}},
                      SplitCase{{"#14LIVE", "ZOLW:FILE:PATH a\r\n", "#14LIVE#14LIVE\r\nZOLW:FILE:PATH b\r\n"},
                                {"a", "b"}},
                      SplitCase{{"ZOLW:FILE:PATH a\r\n#14LIVE\r\n"}, {"a"}}));

TEST_F(InterpreterTest, AHeartbeatIsNeverAnswered) {
    EXPECT_TRUE(h.Feed("#14LIVE\r\n"));
    // Without a line end this would stay pending and run into the next receive if it were not
    // skipped.
    EXPECT_TRUE(h.Feed("#14LIVE"));
    EXPECT_TRUE(h.Feed("#14LIVE\r\n#14LIVE\r\n"));
    EXPECT_EQ(h.Sent(), "");
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(InterpreterTest, APartialLineWaitsWithoutAnswer) {
    EXPECT_TRUE(h.Feed("ZOLW:FILE:PATH a"));
    EXPECT_EQ(h.interpreter.PendingLine(), "ZOLW:FILE:PATH a");
    EXPECT_EQ(h.Sent(), "");
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(InterpreterTest, LineLimit) {
    std::string head = "ZOLW:FILE:PATH ";
    // The head is 15 bytes, so 1021 - 15 = 1006 fill bytes make the longest line that still runs.
    std::string longest = head + std::string(kMaxCommandLineBytes - head.size(), 'p');
    EXPECT_TRUE(h.Feed(longest + "\r\n"));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].size(), kMaxCommandLineBytes - head.size());
    EXPECT_EQ(h.Sent(), "#15err:0\r\n");

    // One byte more does not fit the line buffer: a line that does not parse.
    EXPECT_FALSE(h.Feed(longest + "p\r\n"));
    // Only the second answer is expected here: Sent() no longer returns what the call above read.
    EXPECT_EQ(h.Sent(), "#16err:-3\r\n");
    EXPECT_EQ(g_seen.size(), 1u);
}

// The first 600 bytes fit and wait. With the next 600 the pending line is 1200 bytes, over 1021,
// and is refused without waiting for its CR LF.
TEST_F(InterpreterTest, AnUnendedLineBeyondTheLimitIsRefused) {
    EXPECT_TRUE(h.Feed(std::string(600, 'x')));
    EXPECT_FALSE(h.Feed(std::string(600, 'x')));
    EXPECT_EQ(h.Sent(), "#16err:-3\r\n");
}

TEST_F(InterpreterTest, OnlyLineEndsIsNoLine) {
    EXPECT_FALSE(h.Feed("\r\n"));
    EXPECT_EQ(h.Sent(), "#16err:-3\r\n");
    EXPECT_TRUE(h.Logged("ZolServer SCPI协议命令错误,怀疑命令结尾缺少回车换行字符..."));
}

// The handler has already answered the failure, so the interpreter only logs it; a second error
// answer would show up in Sent().
TEST_F(InterpreterTest, AFailedCommandStopsTheRest) {
    g_failPath = true;
    EXPECT_FALSE(h.Feed("ZOLW:FILE:PATH a\r\nZOLW:FILE:PATH b\r\n"));
    EXPECT_EQ(g_seen, (std::vector<std::string>{"a"}));
    EXPECT_EQ(h.Sent(), "#16err:-4\r\n");
    EXPECT_TRUE(h.Logged("ZolServer 单条命令处理错误 - ZOLW:FILE:PATH ***"));
    EXPECT_TRUE(h.interpreter.parsedCommands.empty());
}

TEST_F(InterpreterTest, TheUserSyncPasswordNeverReachesTheLog) {
    // The sync command of an instrument that is not registered fails; its line is logged.
    h.interpreter.webClientNumber = 0;
    h.interpreter.kt310ConnectionNumber = 1;
    EXPECT_FALSE(h.Feed("ZOLI:SYNC:USER alice,Secret-Pw1\r\n"));
    EXPECT_FALSE(h.Feed("ZOLI:SYNC:USR alice,Secret-Pw2\r\n"));
    std::vector<std::string> log = h.Log();
    // The loop below would pass on an empty log without checking anything.
    ASSERT_FALSE(log.empty());
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    }
    EXPECT_TRUE(h.Logged("ZOLI:SYNC:USR ***"));
}

TEST_F(InterpreterTest, AttachedToANetportALineThatDoesNotParseGoesToTheDevice) {
    h.interpreter.netportMode = 1;
    h.interpreter.netportNumber = 5;
    // The device the client attached to has gone since (the NETPORT's type changed): the forward
    // is refused, so the result is false.
    h.interpreter.netportDeviceType = 4242;
    // Mode and number are both nonzero, which sends an unparsed line to the forward instead of the
    // error answer.
    EXPECT_FALSE(h.Feed("MEAS:FREQ?\r\n"));
    EXPECT_EQ(h.Sent(), "");  // no "#16err:-3": the line was the device's
}

TEST_F(InterpreterTest, FailedErrorWordIsLogged) {
    platform::ScopedEnvironment down([](platform::Environment& e) { e.networkAlive = [] { return false; }; });
    // Linger on with a time of 0 makes the close send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(h.pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    h.pair.CloseClient();  // the peer resets the connection
    // The reset must have arrived before the line is fed, or sending the error answer could still
    // succeed.
    ASSERT_EQ(platform::WaitSocketEvent(h.pair.server, false, 5000).event, platform::SocketEvent::kClose);
    EXPECT_FALSE(h.Feed("NOPE\r\n"));
    EXPECT_TRUE(h.Logged("ZolServer(网络命令解析) 发送返回错误信息失败(1),网络异常错误代码("));
    EXPECT_TRUE(h.Logged("ZolServer(网络命令解析) 服务器网络不通..."));
}

}  // namespace
