/*
 * Handles the commands with which instruments fetch data, sign in a user or announce a push, and
 * one with which a Web client announces a CSV save. A handler first takes its text parameters,
 * then stores them in the connection's record, and then either replies at once or posts a request
 * to the main thread. The posted message carries just the connection number and a request code, so
 * whatever the main thread needs must be in the record before the post. A result of false gives
 * the connection up, so a refusal that should keep it must return true.
 */
#include "protocol/download_commands.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connections/announced_upload.h"
#include "connections/block_framing.h"
#include "connections/connected_users.h"
#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "core/request_codes_and_replies.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/program_path.h"
#include "protocol/command_interpreter.h"

namespace {

// A text that reaches its limit is already refused: 50 bytes against a limit of 50 fail.
constexpr std::size_t kUserIdLimit = 50;
constexpr std::size_t kIdLimit = 20;
// This limit, unlike the two above, is inclusive: 128 digits still pass.
constexpr std::size_t kPortTextLimit = 128;

// Works on a copy, so the changed tag holds for one call and the shared command table keeps its
// own. The code must be in that table, because the lookup result is dereferenced directly.
ZolCommandInfo WithTag(std::uint32_t code, const char* tag) {
    ZolCommandInfo info = *FindZolCommandInfo(code);
    info.logTag = tag;
    return info;
}

// Gives a reference into the shared table, so what a handler writes here is what the main thread
// finds later. The interpreter must belong to an instrument connection.
Kt310Connection& Record(const CNetCmd_KP& interpreter) {
    return g_kt310Connections.At(interpreter.kt310ConnectionNumber);
}
const char* Serial(const CNetCmd_KP& interpreter) { return Record(interpreter).sessions.serialNumber; }
std::int32_t Family(const CNetCmd_KP& interpreter) { return Record(interpreter).sessions.familyCode; }

void Wait(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Reply(CNetCmd_KP& interpreter, const ZolCommandInfo& info, const char* reply, int length) {
    return SendCommandReply(interpreter, info, reply, length);
}

// Command text arrives as GBK, while the record and the user registry work with UTF-16. Converting
// here gives both the same form of the id.
void SetUserId(CNetCmd_KP& interpreter, const std::string& gbk) {
    Record(interpreter).csvHistory.userIds = platform::GbkToUtf16Lossy(gbk);
}

// The default stands for CmdGetUserChannelTable. A further command routed to
// CmdFirmwareOrChannelTable needs its own case, or it would fetch a user channel table.
std::uint32_t RequestOf(std::uint32_t code) {
    switch (code) {
        case CmdGetUpgradePackageVersion:
            return TYPE_DEVSYSTEMVERSION_FIRMWARE;
        case CmdGetUpgradeDownloadPath:
            return TYPE_DEVSYSTEMUPGRADEPATH_FIRMWARE;
        case CmdGetTemplateChannelTableNames:
            return TYPE_CHANPLAN_NORMAL;
        case CmdGetTemplateChannelTable:
            return TYPE_CHANDATA_NORMAL;
        case CmdGetUserChannelTableNames:
            return TYPE_CHANPLAN_USER;
        default:
            return TYPE_CHANDATA_USER;
    }
}

}  // namespace

// Reads the file anew on each call, so a changed port counts from the next query on. The first
// line that starts with the key decides: if its value is bad, the default is returned and later
// lines are not looked at. The directory is joined without a separator, so it has to end with one.
std::string ReadWebServerPort() {
    std::ifstream file(GetModuleDirectory() + kWebServerKeyFile);
    std::string line;
    while (std::getline(file, line)) {
        // getline removes only the line feed. A carriage return left in "443\r" would fail the
        // digit check and turn the answer into 80.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string key = "ApachePort=";
        if (line.compare(0, key.size(), key) != 0) continue;
        const std::string value = line.substr(key.size());
        // Only a port of ASCII digits counts; anything else is answered with the default.
        if (value.empty() || value.size() > kPortTextLimit) return "80";
        // Comparing with '0' and '9' also works for bytes above 127, which may be negative as
        // char. The whole value must pass: "8080a" gives 80, not 8080.
        for (char ch : value) {
            if (ch < '0' || ch > '9') return "80";
        }
        return value;
    }
    // Reached when the file cannot be opened, since getline then fails at once, or when no line
    // starts with the key.
    return "80";
}

namespace handlers {

// The table name is stored before the family is checked, so a refused instrument still leaves its
// name in the record.
bool CmdFirmwareOrChannelTable(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const std::uint32_t code = command.commandCode;
    const ZolCommandInfo& info = *FindZolCommandInfo(code);
    // Only these two commands carry a name. When TakeTextParameters fails, the refusal has already
    // been sent, so the handler just returns.
    if (code == ::CmdGetTemplateChannelTable || code == ::CmdGetUserChannelTable) {
        std::vector<std::string> texts;
        if (!TakeTextParameters(interpreter, info, command, {1}, {50}, texts)) return false;
        Record(interpreter).channelTableNames = texts[0];
    }
    if (Family(interpreter) != kFamilyKt310) {
        WriteCommandLog(info, "(网络连接号码:%d,设备序列号:%s)发送协议内容与此设备仪器类型需求不符异常...",
                        interpreter.kt310ConnectionNumber, Serial(interpreter));
        // The connection stays: the instrument may go on with what it is allowed.
        return Reply(interpreter, info, kReplyZero, kReplyZeroLength);
    }
    return PostDeviceRequest(interpreter, info, RequestOf(code));
}

// Comes from a Web client, so no instrument record is touched: the announcement is kept under the
// serial number in the first parameter. Only the exact text "1" turns saving on; "yes" or "01"
// turns it off.
bool CmdSaveCsvHistoryFile(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdSaveCsvHistoryFile);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {2}, {20, 10}, texts)) return false;
    SetAnnouncedCsvUpload(texts[0], texts[1] == "1");
    return Reply(interpreter, info, kReplySuccess, kReplySuccessLength);
}

// With a password the request is posted without asking the registry of connected users. Without
// one, the user must be free on the other connections and is registered for this one before the
// post.
bool CmdCheckSyncUser(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdCheckSyncUser);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {1, 2}, {kUserIdLimit, kUserIdLimit}, texts))
        return false;
    Kt310Connection& c = Record(interpreter);
    const int n = interpreter.kt310ConnectionNumber;
    SetUserId(interpreter, texts[0]);
    if (texts.size() == 2) {
        c.userPasswords = texts[1];
        c.passwordGiven = 1;
        return PostDeviceRequest(interpreter, info, TYPE_AUTOTEST_SCHEDULEUSER);
    }
    // The record outlives the command, so a password from an earlier two-parameter form would
    // otherwise go along with this user.
    c.userPasswords.clear();
    c.passwordGiven = 0;
    const std::u16string user = c.csvHistory.userIds.str();
    if (IsUserOnOtherConnection(user, static_cast<std::uint32_t>(n)) != 0) {
        WriteCommandLog(info,
                        "(网络连接号码:%d,设备序列号:%s)"
                        "发现相同用户已经在连接设备并使用，同一用户不能连接两台及以上设备...",
                        n, Serial(interpreter));
        // The refusal goes out before the pause, so the instrument does not wait for it. Its
        // result is not needed, as the handler returns false either way.
        Reply(interpreter, info, kReplyZero, kReplyZeroLength);
        Wait(platform::CurrentEnvironment()->executor.postFailureMs);
        return false;
    }
    // A connection holds one account: a new user id takes the place of the one before.
    RemoveConnectedUser(user, static_cast<std::uint32_t>(n));
    AddConnectedUser(user, static_cast<std::uint32_t>(n));
    return PostDeviceRequest(interpreter, info, TYPE_AUTOTEST_SCHEDULEUSER);
}

// Serves three commands that differ in their parameter count: the list takes a user, the work
// order data adds a work order, and the project data adds a project. With "u1,17,9" the record
// gets user u1, work order 17 and project 9.
bool CmdWorkOrderOrProject(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const std::uint32_t code = command.commandCode;
    const bool list = code == ::CmdGetWorkOrderNames;
    const bool data = code == ::CmdGetWorkOrderData;
    const ZolCommandInfo& info = *FindZolCommandInfo(code);
    std::vector<std::string> texts;
    const bool taken =
        list ? TakeTextParameters(interpreter, info, command, {1}, {kUserIdLimit}, texts)
        : data
            ? TakeTextParameters(interpreter, info, command, {2}, {kUserIdLimit, kIdLimit}, texts)
            : TakeTextParameters(interpreter, info, command, {3}, {kUserIdLimit, kIdLimit, kIdLimit}, texts);
    if (!taken) return false;
    Kt310Connection& c = Record(interpreter);
    SetUserId(interpreter, texts[0]);
    // A shorter command leaves the remaining ids as an earlier command set them.
    if (texts.size() >= 2) c.workOrderIds = texts[1];
    if (texts.size() >= 3) c.projectIds = texts[2];
    const std::int32_t family = Family(interpreter);
    const char* what = list   ? "获取自动测试工单名称列表"
                       : data ? "获取自动测试工单数据"
                              : "获取自动测试工程数据";
    // Unlike the family check in CmdFirmwareOrChannelTable, this refusal returns false. The ids
    // above are already stored by then.
    if (family != kFamilyKt310 && family != kFamilyRx9) {
        // A named string keeps the characters behind c_str() alive for both uses of the tag below.
        const std::string refusedTag = std::string("设备") + what;
        const ZolCommandInfo refused = WithTag(code, refusedTag.c_str());
        WriteCommandLog(refused, "(网络连接号码:%d,设备序列号:%s)的仪器设备类型不符合要求异常...",
                        interpreter.kt310ConnectionNumber, Serial(interpreter));
        Reply(interpreter, refused, kReplyZero, kReplyZeroLength);
        return false;
    }
    const bool rx9 = family == kFamilyRx9;
    const std::string tag = std::string(rx9 ? "RX9" : "KT310") + what;
    const std::uint32_t request =
        list   ? (rx9 ? TYPE_AUTOTEST_SCHEDULELIST_RX9 : TYPE_AUTOTEST_SCHEDULELIST_KT310)
        : data ? (rx9 ? TYPE_AUTOTEST_SCHEDULE_RX9 : TYPE_AUTOTEST_SCHEDULE_KT310)
               : (rx9 ? TYPE_AUTOTEST_PROJECT_RX9 : TYPE_AUTOTEST_PROJECT_KT310);
    return PostDeviceRequest(interpreter, WithTag(code, tag.c_str()), request);
}

// The family is not checked here: the command alone chooses between the two requests.
bool CmdPushMeasurementRequest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const std::uint32_t code = command.commandCode;
    const ZolCommandInfo& info = *FindZolCommandInfo(code);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {3}, {kUserIdLimit, kIdLimit, kIdLimit}, texts))
        return false;
    Kt310Connection& c = Record(interpreter);
    SetUserId(interpreter, texts[0]);
    c.workOrderIds = texts[1];
    c.projectIds = texts[2];
    return PostDeviceRequest(
        interpreter, info,
        code == ::CmdPushRx9MeasurementRequest ? TYPE_AUTOTEST_DATA_RX9 : TYPE_AUTOTEST_DATA_KT310);
}

bool CmdPushMeasurementGisRequest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdPushMeasurementGisRequest);
    std::vector<std::string> texts;
    if (!TakeTextParameters(interpreter, info, command, {2}, {kUserIdLimit, kUserIdLimit}, texts))
        return false;
    Kt310Connection& c = Record(interpreter);
    SetUserId(interpreter, texts[0]);
    c.gisPushParams = texts[1];
    // Set last, so that code which sees the flag at 1 finds the user and parameters of this
    // command and not those of an earlier one.
    c.gisPushPending.store(1);
    return Reply(interpreter, info, kReplyOne, kReplyOneLength);
}

// For port 8080 the block is "#148080": one length digit, the length 4, then the text. If sending
// it fails, a zero reply is tried before the connection is given up.
bool CmdGetHttpPort(CNetCmd_KP& interpreter, ScpiParsedCommandRecord&, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdGetHttpPort);
    // The port is ASCII digits, so its length in bytes is its length in characters.
    const std::string block = BuildBlock(ReadWebServerPort());
    if (Reply(interpreter, info, block.data(), static_cast<int>(block.size()))) return true;
    Reply(interpreter, info, kReplyZero, kReplyZeroLength);
    return false;
}

// Posts nothing to the main thread; the flag alone records the announcement.
bool CmdPushCcmtsMeasurementRequest(CNetCmd_KP& interpreter, ScpiParsedCommandRecord&, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdPushCcmtsMeasurementRequest);
    Record(interpreter).ccmtsPushPending.store(1);
    return Reply(interpreter, info, kReplyOne, kReplyOneLength);
}

bool CmdGetCcmtsHistoryTiming(CNetCmd_KP& interpreter, ScpiParsedCommandRecord&, const char*) {
    return PostDeviceRequest(interpreter, *FindZolCommandInfo(::CmdGetCcmtsHistoryTiming),
                             TYPE_CMHISTORY_GETTIMESPAN);
}

}  // namespace handlers
