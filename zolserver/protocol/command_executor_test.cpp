/*
 * Feeds command lines to the interpreter of a protocol harness and checks the result, the bytes
 * sent back and the log. HandlerOverride puts small stub handlers in place of the real ones, so
 * what is tested is the dispatch and the shared helpers that the stubs call. The tests share
 * g_runs, g_taken and the global connection tables, where entry 3 stands for the device; the
 * fixture resets the counter and that entry's session. Near the end the test thread plays the main
 * thread, and the last test checks the command list against the handler slots.
 */
#include "protocol/command_executor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/netport/rings.h"
#include "core/main_thread.h"
#include "platform/environment.h"
#include "platform/thread_queue.h"
#include "protocol_harness.h"

namespace {

using testing_support::HandlerOverride;
using testing_support::ProtocolHarness;

// Tells a command that was refused before its handler from one whose handler ran; SetUp sets it
// back to 0.
int g_runs = 0;

// Finds the reply's log tag by the command's own code, so one stub serves each listed code. It
// returns the result of the send, which makes a failed send a failed command.
bool CountRun(CNetCmd_KP& self, ScpiParsedCommandRecord& command, const char*) {
    ++g_runs;
    return SendCommandReply(self, *FindZolCommandInfo(command.commandCode), kReplyOne, kReplyOneLength);
}

class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_runs = 0;
        // The table is global and outlives a test. Zeroing the session leaves the device not
        // enrolled and its serial number empty, which the registration cases take as their start.
        std::memset(&g_kt310Connections.At(3).sessions, 0, sizeof g_kt310Connections.At(3).sessions);
    }
    void TearDown() override {
        // Cleared again so that a device enrolled here does not pass the registration check in a
        // later test of the same program.
        std::memset(&g_kt310Connections.At(3).sessions, 0, sizeof g_kt310Connections.At(3).sessions);
    }
    // Work handed to the main thread is not waited for.
    platform::ScopedEnvironment noPauses_{[](platform::Environment& e) { e.executor.postFailureMs = 0; }};
    // Declared after noPauses_, so it is built later and destroyed first: the zero pause holds for
    // the harness's whole life.
    ProtocolHarness h;
};

TEST_F(ExecutorTest, ACodeWithoutHandlerFailsSilentlyWhenNotAttached) {
    h.interpreter.webClientNumber = 1;
    // The pass-through identity queries are refused as the other device commands are.
    for (const char* line : {"*IDN?\r\n", "COMM:DEV:TYP?\r\n"}) {
        EXPECT_FALSE(h.Feed(line)) << line;
        // The reply is a length-prefixed block: one digit of length, 6, then the six bytes err:-4.
        // Sent gives only what is new since the last call, or the second round would see two
        // replies.
        EXPECT_EQ(h.Sent(), "#16err:-4\r\n") << line;
    }
    // On another kind of connection they stay without an answer.
    h.interpreter.webClientNumber = 0;
    h.interpreter.kt310ConnectionNumber = 3;
    EXPECT_FALSE(h.Feed("*IDN?\r\n"));
    // With no web client number and no NETPORT attached, the default path ends in a plain false.
    EXPECT_EQ(h.Sent(), "");
    h.interpreter.kt310ConnectionNumber = 0;
    h.interpreter.webClientNumber = 1;
    // 20003 is no listed code: it takes the default path.
    h.interpreter.OwnDictionary().ParseDefinitionText("{command}\n20003 = UNLISTED\n99999 = OUTSIDE\n");
    // 20003 falls inside the range of the web table, 99999 outside both tables. Neither has a
    // command info, so even a web client gets no failure word: there is no family to take it from.
    EXPECT_FALSE(h.Feed("UNLISTED\r\n"));
    EXPECT_FALSE(h.Feed("OUTSIDE\r\n"));
    EXPECT_EQ(h.Sent(), "");
    EXPECT_TRUE(h.Logged("ZolServer 单条命令处理错误 - UNLISTED"));
}

// Forwarding needs both netportMode and netportNumber to be nonzero, and it comes before the
// refusal that a web client would otherwise get.
TEST_F(ExecutorTest, ACodeWithoutHandlerGoesToTheAttachedDevice) {
    h.interpreter.webClientNumber = 1;
    h.interpreter.netportMode = 1;
    h.interpreter.netportNumber = 9;
    HandlerOverride pass(CmdNetportPassThroughA, &CountRun);  // the pass-through codes never run a handler
    // Nothing is mounted on the NETPORT, as when the client attached: the line is taken, and nothing
    // is sent or queued.
    EXPECT_TRUE(h.Feed("*IDN?\r\n"));
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(NetportCommandCount(9), 0);
    EXPECT_EQ(h.Sent(), "");
    // The device on the NETPORT changed since the client attached: the command fails, without a word.
    h.interpreter.netportDeviceType = 4242;
    EXPECT_FALSE(h.Feed("*IDN?\r\n"));
    EXPECT_EQ(h.Sent(), "");
}

// Reserved codes return true before the handler lookup. The STB number is 0 and device 3 is not
// enrolled, so the family or registration check would refuse these lines if they got that far.
TEST_F(ExecutorTest, ReservedCodesSucceedWithoutReply) {
    h.interpreter.kt310ConnectionNumber = 3;
    h.interpreter.stbConnectionNumber = 0;
    EXPECT_TRUE(h.Feed("ZOLI:RESE a,b,c\r\nZOLS:RESE\r\nzolinstrument:reserved x\r\n"));
    EXPECT_EQ(h.Sent(), "");
}

// One connection described by its three numbers, where 0 means that it is not of that kind, and
// whether the command may run on it.
struct FamilyCase {
    std::uint32_t code;
    const char* line;
    int web, kt310, stb;
    bool runs;
    const char* reply;  // when refused
};

class FamilyTable : public ExecutorTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(FamilyTable, EntryZeroIsNoConnection) {
    const FamilyCase& c = GetParam();
    // Enrolled in advance, so a refusal can come only from the family check and not from the
    // registration check behind it.
    g_kt310Connections.At(3).sessions.enrolled = 1;
    HandlerOverride handler(c.code, &CountRun);
    h.interpreter.webClientNumber = c.web;
    h.interpreter.kt310ConnectionNumber = c.kt310;
    h.interpreter.stbConnectionNumber = c.stb;
    EXPECT_EQ(h.Feed(c.line), c.runs);
    EXPECT_EQ(g_runs, c.runs ? 1 : 0);
    // A command that ran shows CountRun's block, length 1 and the byte 1; a refused one shows the
    // failure word of its own command.
    EXPECT_EQ(h.Sent(), c.runs ? "#111\r\n" : c.reply);
    if (!c.runs) {
        EXPECT_TRUE(h.Logged("连接号码为0"));
    }
}

// The failure word differs between commands, even among those of web clients: err:-4, err:-3 or 0.
// 20301 runs here with only an STB number and in the registration cases with only a KT310 number,
// as its family accepts either. 20002 and 20502 are the lowest and highest codes that the tables
// cover.
INSTANTIATE_TEST_SUITE_P(
    Cases, FamilyTable,
    ::testing::Values(FamilyCase{20002, "ZOLW:FILE:PATH a\r\n", 1, 0, 0, true, ""},
                      FamilyCase{20002, "ZOLW:FILE:PATH a\r\n", 0, 3, 0, false, "#16err:-4\r\n"},
                      FamilyCase{20007, "ZOLW:DEV:ADDR 1.2.3.4\r\n", 0, 3, 0, false, "#16err:-3\r\n"},
                      FamilyCase{20006, "ZOLW:CSV:SAVE a,1\r\n", 0, 0, 8, false, "#110\r\n"},
                      FamilyCase{20204, "ZOLA:HIST:CM a\r\n", 0, 0, 8, false, "#16err:-4\r\n"},
                      FamilyCase{20304, "ZOLI:MAC:DEV 00:11:22:33:44:55\r\n", 1, 0, 0, false, "#110\r\n"},
                      FamilyCase{20304, "ZOLI:MAC:DEV 00:11:22:33:44:55\r\n", 0, 3, 0, true, ""},
                      FamilyCase{20301, "ZOLI:CLAS 1,a,stb\r\n", 1, 0, 0, false, "#110\r\n"},
                      FamilyCase{20301, "ZOLI:CLAS 1,a,stb\r\n", 0, 0, 8, true, ""},
                      FamilyCase{20302, "ZOLI:REG a\r\n", 0, 3, 0, true, ""},
                      FamilyCase{20401, "ZOLS:MAC 00:11:22:33:44:55\r\n", 0, 3, 0, false, "#110\r\n"},
                      FamilyCase{20401, "ZOLS:MAC 00:11:22:33:44:55\r\n", 0, 0, 8, true, ""},
                      FamilyCase{20502, "ZOLG:FILE:DATA?\r\n", 1, 0, 0, false, "#110\r\n"}));

struct RegistrationCase {
    std::uint32_t code;
    const char* line;
    bool needsRegistration;
};

class RegistrationTable : public ExecutorTest, public ::testing::WithParamInterface<RegistrationCase> {};

// Feeds the line to a device that is not enrolled, then, if it was refused, enrols the same device
// and feeds it again. The second success shows that enrolment was the one thing lacking.
TEST_P(RegistrationTable, InstrumentCommandsNeedTheSerialRegistration) {
    const RegistrationCase& c = GetParam();
    HandlerOverride handler(c.code, &CountRun);
    h.interpreter.kt310ConnectionNumber = 3;
    // The refusal's log line quotes the serial number from the session, so it is set even though
    // the device is not enrolled.
    std::strcpy(g_kt310Connections.At(3).sessions.serialNumber, "1234567890123456");
    EXPECT_EQ(h.Feed(c.line), !c.needsRegistration);
    EXPECT_EQ(g_runs, c.needsRegistration ? 0 : 1);
    if (c.needsRegistration) {
        EXPECT_EQ(h.Sent(), "#110\r\n");
        EXPECT_TRUE(
            h.Logged("设备没有进行仪器类别和功能名称设置及注册,不能进行任何操作(网络连接号码:3,设备序列号:"
                     "1234567890123456)..."));
        g_kt310Connections.At(3).sessions.enrolled = 1;
        EXPECT_TRUE(h.Feed(c.line));
        EXPECT_EQ(g_runs, 1);
    }
}

// 20301 and 20302 must run without registration: they set the instrument class and register the
// serial number, and a device that needed registration for them could never get it.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationTable,
                         ::testing::Values(RegistrationCase{20303, "ZOLI:DATE?\r\n", true},
                                           RegistrationCase{20318, "ZOLI:SYNC:USER u,p\r\n", true},
                                           RegistrationCase{20326, "ZOLI:HTTP:PORT?\r\n", true},
                                           RegistrationCase{20501, "ZOLG:FILE:CHEC?\r\n", true},
                                           RegistrationCase{20301, "ZOLI:CLAS 1,a,slm\r\n", false},
                                           RegistrationCase{20302, "ZOLI:REG a,b,c,d\r\n", false}));

// A handler that takes its texts with the shared checks: two or three texts under 5, 4 and 3 bytes.
std::vector<std::string> g_taken;

// The limits are exclusive: four bytes pass the limit 5, five do not. When the check fails,
// TakeTextParameters has already sent the failure word, so the stub must not reply again.
bool TakeThree(CNetCmd_KP& self, ScpiParsedCommandRecord& command, const char*) {
    if (!TakeTextParameters(self, *FindZolCommandInfo(command.commandCode), command, {2, 3}, {5, 4, 3},
                            g_taken)) {
        return false;
    }
    return SendCommandReply(self, *FindZolCommandInfo(command.commandCode), kReplySuccess,
                            kReplySuccessLength);
}

// With 1 as the largest count, the length error is logged without naming the position. No reply is
// sent on success, so this stub serves only the failing cases.
bool TakeOne(CNetCmd_KP& self, ScpiParsedCommandRecord& command, const char*) {
    return TakeTextParameters(self, *FindZolCommandInfo(command.commandCode), command, {1}, {4}, g_taken);
}

struct ParameterCase {
    const char* line;
    bool ok;
    const char* log;
    std::vector<std::string> taken;
};

class ParameterTable : public ExecutorTest, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(ParameterTable, ChecksInOrder) {
    const ParameterCase& c = GetParam();
    HandlerOverride three(CmdSetKt150Address, &TakeThree);
    HandlerOverride one(CmdPortableDeviceInit, &TakeOne);
    h.interpreter.webClientNumber = 2;
    // Global, so the texts of the case before must not be left to match this one.
    g_taken.clear();
    EXPECT_EQ(h.Feed(c.line), c.ok) << c.line;
    if (c.ok) {
        EXPECT_EQ(g_taken, c.taken);
        EXPECT_EQ(h.Sent(), "#15err:0\r\n");
    } else {
        // Which stub ran follows from the start of the line, and the two commands have different
        // failure words.
        bool isInit = std::string(c.line).rfind("ZOLW:DEV:ADDR", 0) == 0;
        EXPECT_EQ(h.Sent(), isInit ? "#16err:-3\r\n" : "#16err:-4\r\n");
        EXPECT_TRUE(h.Logged(c.log)) << c.log;
    }
}

// The checks run in the order empty list, count, length. No text gives the first log line; one
// text or four are not among the counts 2 and 3. The texts abcd,abc,ab are the longest that pass,
// at 4 < 5, 3 < 4 and 2 < 3, and each of the three length cases adds one byte at one position.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterTable,
    ::testing::Values(
        ParameterCase{"ZOLA:ADDR a,b\r\n", true, "", {"a", "b"}},
        ParameterCase{"ZOLA:ADDR abcd,abc,ab\r\n", true, "", {"abcd", "abc", "ab"}},
        ParameterCase{"ZOLA:ADDR\r\n", false, "ZolServer(KT150设置IP地址) 协议解析出的参数异常...", {}},
        ParameterCase{"ZOLA:ADDR a\r\n",
                      false,
                      "ZolServer(KT150设置IP地址) 协议解析出的参数数量(1个)与协议规定数量不符异常错误...",
                      {}},
        ParameterCase{"ZOLA:ADDR a,b,c,d\r\n", false, "协议解析出的参数数量(4个)", {}},
        ParameterCase{"ZOLA:ADDR abcde,b\r\n", false, "协议解析出的第一个参数长度(5)异常...", {}},
        ParameterCase{"ZOLA:ADDR a,bcde\r\n", false, "协议解析出的第二个参数长度(4)异常...", {}},
        ParameterCase{"ZOLA:ADDR a,b,cde\r\n", false, "协议解析出的第三个参数长度(3)异常...", {}},
        ParameterCase{"ZOLW:DEV:ADDR\r\n", false, "ZolServer(便携设备初始命令) 协议解析出的参数异常...", {}},
        ParameterCase{"ZOLW:DEV:ADDR abcd\r\n", false, "协议解析出的参数长度(4)异常...", {}}));

TEST_F(ExecutorTest, AReplyThatCannotBeSentFailsTheCommand) {
    HandlerOverride handler(CmdSetFileSavePath, &CountRun);
    h.interpreter.webClientNumber = 1;
    // Linger with a zero timeout makes close reset a TCP connection instead of ending it in order,
    // so a later send by the server fails.
    linger hard{1, 0};
    ::setsockopt(h.pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    h.pair.CloseClient();
    // Waits until the server's side has seen the close; otherwise the reply could still be
    // accepted before the reset arrives.
    ASSERT_EQ(platform::WaitSocketEvent(h.pair.server, false, 5000).event, platform::SocketEvent::kClose);
    EXPECT_FALSE(h.Feed("ZOLW:FILE:PATH a\r\n"));
    // The handler did run, so the failure comes from the send.
    EXPECT_EQ(g_runs, 1);
}

TEST_F(ExecutorTest, WithoutEndpointNothingIsSent) {
    {
        platform::ScopedEnvironment down(
            [](platform::Environment& e) { e.networkAlive = [] { return false; }; });
        // SendCommandReply has nowhere to send and returns false; the log line checked below
        // depends on the network being reported as down.
        h.interpreter.endpoint = nullptr;
        EXPECT_FALSE(
            SendCommandReply(h.interpreter, *FindZolCommandInfo(CmdGetHttpPort), kReplyOne, kReplyOneLength));
    }
    EXPECT_TRUE(h.Logged("ZolServer(KT310获取HTTP端口号) 服务器网络不通..."));
    h.interpreter.endpoint = &h.endpoint;
}

// Work handed to the main thread: a queue of the test's own thread stands for it.
bool PostRequest22(CNetCmd_KP& self, ScpiParsedCommandRecord& command, const char*) {
    // 22 is just a value to recognise again as lParam of the posted message.
    return PostDeviceRequest(self, *FindZolCommandInfo(command.commandCode), 22);
}

TEST_F(ExecutorTest, HandingWorkToTheMainThread) {
    HandlerOverride handler(CmdCheckSyncUser, &PostRequest22);
    platform::ThreadId saved = g_mainThreadId;
    // The queue must exist before the post, because a thread without one cannot be posted to.
    platform::EnsureThreadQueue();
    g_mainThreadId = platform::CurrentThreadId();
    h.interpreter.kt310ConnectionNumber = 3;
    g_kt310Connections.At(3).sessions.enrolled = 1;
    EXPECT_TRUE(h.Feed("ZOLI:SYNC:USER u\r\n"));
    EXPECT_TRUE(platform::PostThreadMessage(g_mainThreadId, platform::WM_USER, 0, 0));  // marks the end
    platform::ThreadMessage m;
    ASSERT_TRUE(platform::GetThreadMessage(m));
    EXPECT_EQ(m.message, WM_ZOL_DEVICE_REQUEST);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(m.lParam, 22u);
    // The marker comes straight after the request, which proves that the command posted exactly
    // one message.
    ASSERT_TRUE(platform::GetThreadMessage(m));
    EXPECT_EQ(m.message, platform::WM_USER);
    EXPECT_EQ(h.Sent(), "");  // the main thread answers

    // A thread without a queue cannot take the work.
    g_mainThreadId = 0;
    std::strcpy(g_kt310Connections.At(3).sessions.serialNumber, "1234567890123456");
    EXPECT_FALSE(h.Feed("ZOLI:SYNC:USER u\r\n"));
    // A failed post is answered at once with the 0 block, since no main thread will answer later.
    EXPECT_EQ(h.Sent(), "#110\r\n");
    EXPECT_TRUE(h.Logged("(网络连接号码:3,设备序列号:1234567890123456)给消息线程发送信息异常..."));
    g_mainThreadId = saved;
}

TEST(CommandTable, EveryCodeOnceInOrderWithItsHandlerSlot) {
    int count = 0;
    const ZolCommandInfo* table = ZolCommandTable(count);
    // Adding or removing a command changes this number.
    ASSERT_EQ(count, 50);
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            // Strictly rising codes rule out duplicates as well as disorder.
            EXPECT_LT(table[i - 1].code, table[i].code);
        }
        EXPECT_EQ(FindZolCommandInfo(table[i].code), &table[i]);
        // Asks only for a slot; the handler in it may still be empty.
        EXPECT_NE(FindCommandHandlerSlot(table[i].code), nullptr) << table[i].code;
    }
    EXPECT_EQ(FindZolCommandInfo(20003), nullptr);
    // The codes just outside the ranges: 20210 follows the web table, 20300 comes before the
    // single slot of 20301, 20503 follows the device table and 20001 precedes the web table.
    EXPECT_EQ(FindCommandHandlerSlot(20210), nullptr);
    EXPECT_EQ(FindCommandHandlerSlot(20300), nullptr);
    EXPECT_EQ(FindCommandHandlerSlot(20503), nullptr);
    EXPECT_EQ(FindCommandHandlerSlot(20001), nullptr);
}

}  // namespace
