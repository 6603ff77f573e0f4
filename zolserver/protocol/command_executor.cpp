#include "protocol/command_executor.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "connections/answers.h"
#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "protocol/command_interpreter.h"
#include "protocol/netport_forwarding.h"

namespace {

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The connection number that a command of this family works with on this connection.
bool HasFamilyConnection(const CNetCmd_KP& self, const ZolCommandInfo& info) {
    switch (info.family) {
        case CommandFamily::kWebClient:
            return self.webClientNumber != 0;
        case CommandFamily::kInstrument:
            return self.kt310ConnectionNumber != 0;
        case CommandFamily::kInstrumentOrStb:
            return self.kt310ConnectionNumber != 0 || self.stbConnectionNumber != 0;
        case CommandFamily::kStb:
            return self.stbConnectionNumber != 0;
    }
    return false;
}

bool ValidKt310Number(int n) { return g_kt310Connections.Holds(n); }

const char* SessionSerial(const CNetCmd_KP& self) {
    return ValidKt310Number(self.kt310ConnectionNumber)
               ? g_kt310Connections.At(self.kt310ConnectionNumber).sessions.serialNumber
               : "";
}

// The count of the interpreter's own connection's requests in flight; null for a connection
// that counts none.
platform::AtomicCell<std::uint32_t>* RequestsInFlight(const CNetCmd_KP& self) {
    if (ValidKt310Number(self.kt310ConnectionNumber)) {
        return &g_kt310Connections.At(self.kt310ConnectionNumber).requestsInFlight;
    }
    if (g_stbConnections.Holds(self.stbConnectionNumber)) {
        return &g_stbConnections.At(self.stbConnectionNumber).requestsInFlight;
    }
    return nullptr;
}

// The generation of the interpreter's own connection at this moment: work posted with it is
// dropped by the main thread once the connection has ended.
std::uint32_t ConnectionGeneration(const CNetCmd_KP& self) {
    if (ValidKt310Number(self.kt310ConnectionNumber)) {
        return g_kt310Connections.Generation(self.kt310ConnectionNumber).load();
    }
    if (g_stbConnections.Holds(self.stbConnectionNumber)) {
        return g_stbConnections.Generation(self.stbConnectionNumber).load();
    }
    return 0;
}

constexpr const char* kOrdinals[] = {"第一", "第二", "第三", "第四", "第五", "第六", "第七", "第八", "第九"};

}  // namespace

void WriteCommandLog(const ZolCommandInfo& info, const char* format, ...) {
    // The head and the message are program text; the arguments are device text, already GBK.
    va_list args;
    va_start(args, format);
    WriteTaggedLogV(info.logTag, format, args);
    va_end(args);
}

bool SendCommandReply(CNetCmd_KP& interpreter, const ZolCommandInfo& info, const char* reply, int length) {
    // A reply that does not all go out fails the command without a line of its own.
    return SendAnswer(AnswerPeer::Session(interpreter.endpoint),
                      std::string_view(reply, static_cast<std::size_t>(length)), AnswerLog{info.logTag});
}

bool ReplyCommandFailure(CNetCmd_KP& interpreter, const ZolCommandInfo& info) {
    SendCommandReply(interpreter, info, info.failureReply, info.failureReplyLength);
    return false;
}

bool TakeTextParameters(CNetCmd_KP& interpreter, const ZolCommandInfo& info,
                        const ScpiParsedCommandRecord& command, std::initializer_list<std::size_t> counts,
                        std::initializer_list<std::size_t> limits, std::vector<std::string>& texts) {
    texts.clear();
    const std::vector<std::string>& given = command.texts;
    if (given.empty()) {
        WriteCommandLog(info, "协议解析出的参数异常...");
        return ReplyCommandFailure(interpreter, info);
    }
    bool countOk = false;
    for (std::size_t c : counts) countOk = countOk || c == given.size();
    if (!countOk || given.size() > limits.size()) {
        WriteCommandLog(info, "协议解析出的参数数量(%d个)与协议规定数量不符异常错误...",
                        static_cast<int>(given.size()));
        return ReplyCommandFailure(interpreter, info);
    }
    std::size_t maxCount = 0;
    for (std::size_t c : counts) maxCount = c > maxCount ? c : maxCount;
    auto limit = limits.begin();
    for (std::size_t i = 0; i < given.size(); ++i, ++limit) {
        if (given[i].size() >= *limit) {
            int length = static_cast<int>(given[i].size());
            if (maxCount == 1) {
                WriteCommandLog(info, "协议解析出的参数长度(%d)异常...", length);
            } else {
                std::string format =
                    std::string("协议解析出的") + kOrdinals[i < 9 ? i : 8] + "个参数长度(%d)异常...";
                WriteCommandLog(info, format.c_str(), length);
            }
            return ReplyCommandFailure(interpreter, info);
        }
        texts.push_back(given[i]);
    }
    return true;
}

bool PostCommandWork(CNetCmd_KP& interpreter, const ZolCommandInfo& info, std::uint32_t message,
                     std::uint64_t wParam, std::uint64_t lParam, std::string&& payload) {
    char line[256];
    std::snprintf(line, sizeof line, "(网络连接号码:%d,设备序列号:%s)给消息线程发送信息异常...",
                  interpreter.kt310ConnectionNumber,
                  platform::GbkToUtf8Lossy(SessionSerial(interpreter)).c_str());
    return PostCommandWorkOr(interpreter, info, message, wParam, lParam, std::move(payload), line);
}

bool PostCommandWorkOr(CNetCmd_KP& interpreter, const ZolCommandInfo& info, std::uint32_t message,
                       std::uint64_t wParam, std::uint64_t lParam, std::string&& payload,
                       const std::string& failureLine) {
    platform::ThreadMessage work;
    work.message = message;
    work.wParam = wParam;
    work.lParam = lParam;
    work.payload = std::move(payload);
    work.generation = ConnectionGeneration(interpreter);
    // Counted until the main thread has served it: the connection's next command waits for that
    // (CNetCmd_KP::HandleLine), so answers go out in command order and one peer has one request
    // on the main thread at a time.
    if (platform::AtomicCell<std::uint32_t>* inFlight = RequestsInFlight(interpreter)) {
        work.inFlight = platform::InFlightToken(*inFlight, interpreter.endpoint != nullptr
                                                               ? interpreter.endpoint->RequestNotice()
                                                               : platform::Notice{});
    }
    if (platform::PostThreadMessage(g_mainThreadId, std::move(work))) return true;
    WriteCommandLog(info, "%s", platform::Utf8ToGbkLossy(failureLine).c_str());
    SendCommandReply(interpreter, info, kReplyZero, kReplyZeroLength);
    const int pause = platform::CurrentEnvironment()->executor.postFailureMs;
    if (interpreter.endpoint != nullptr) {
        interpreter.endpoint->HoldOff(pause);
    } else {
        SleepMs(pause);
    }
    return false;
}

bool PostDeviceRequest(CNetCmd_KP& interpreter, const ZolCommandInfo& info, std::uint32_t requestCode) {
    return PostCommandWork(interpreter, info, WM_ZOL_DEVICE_REQUEST,
                           static_cast<std::uint64_t>(interpreter.kt310ConnectionNumber), requestCode,
                           std::string());
}

bool CNetCmd_KP::ExecuteCommand(const char* line, std::size_t command) {
    if (command >= parsedCommands.size()) return false;
    ScpiParsedCommandRecord& record = parsedCommands[command];
    const std::uint32_t code = record.commandCode;
    if (code == CmdReserved20325 || code == CmdReserved20402) return true;

    CommandHandler* slot = FindCommandHandlerSlot(code);
    CommandHandler handler = slot != nullptr ? *slot : nullptr;
    const ZolCommandInfo* info = FindZolCommandInfo(code);
    if (code == CmdNetportPassThroughA || code == CmdNetportPassThroughB || handler == nullptr ||
        info == nullptr) {
        // The default path: what the service does not run goes to the attached device.
        if (netportMode != 0 && netportNumber != 0) return ForwardCommandToNetport(*this, record, line);
        // A Web client's identity queries with no device attached are refused as its other device
        // commands are, not left without an answer.
        if ((code == CmdNetportPassThroughA || code == CmdNetportPassThroughB) && info != nullptr &&
            webClientNumber != 0)
            return ReplyCommandFailure(*this, *info);
        return false;
    }

    // Entry 0 of the per-connection tables belongs to no connection: a command of another kind of
    // connection must not read or write it.
    if (!HasFamilyConnection(*this, *info)) {
        WriteCommandLog(*info, "该命令不属于本连接类型,连接号码为0,拒绝执行...");
        return ReplyCommandFailure(*this, *info);
    }
    if (info->needsRegistration) {
        int n = kt310ConnectionNumber;
        if (!ValidKt310Number(n) || g_kt310Connections.At(n).sessions.enrolled == 0) {
            WriteCommandLog(
                *info,
                "设备没有进行仪器类别和功能名称设置及注册,不能进行任何操作(网络连接号码:%d,设备序列号:%s)...",
                n, SessionSerial(*this));
            SendCommandReply(*this, *info, kReplyZero, kReplyZeroLength);
            return false;
        }
    }
    return handler(*this, record, line);
}
