#include "protocol/command_interpreter.h"

#include <vector>

#include "connections/answers.h"
#include "connections/block_framing.h"
#include "core/log.h"
#include "protocol/netport_forwarding.h"

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// Index just past the last CR LF pair, 0 when there is none.
std::size_t EndOfLastLineBreak(const std::string& text) {
    for (std::size_t i = text.size(); i >= 2; --i) {
        if (text[i - 1] == '\n' && text[i - 2] == '\r') return i;
    }
    return 0;
}

std::string_view SkipUnits(std::string_view bytes, std::string_view unit) {
    while (bytes.substr(0, unit.size()) == unit) bytes.remove_prefix(unit.size());
    return bytes;
}

std::string_view SkipLeadingHeartbeats(std::string_view bytes) {
    std::string_view rest = SkipUnits(bytes, std::string_view(kHeartbeat, kHeartbeatLength));
    if (rest.size() != bytes.size()) return rest;
    rest = SkipUnits(bytes, std::string_view(kBareHeartbeat, kBareHeartbeatLength));
    // The line end behind the last bare heartbeat belongs to it.
    if (rest.size() != bytes.size() && rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
    return rest;
}

}  // namespace

CNetCmd_KP::CNetCmd_KP() = default;

CNetCmd_KP::~CNetCmd_KP() = default;

Cdev_scpi& CNetCmd_KP::OwnDictionary() {
    if (!ownDictionary_) ownDictionary_ = std::make_unique<Cdev_scpi>(g_scpiDictionary);
    return *ownDictionary_;
}

SessionTextHandler* NewCommandInterpreter(ReplySink& replies) {
    auto* interpreter = new CNetCmd_KP();
    interpreter->endpoint = &replies;
    return interpreter;
}

void CNetCmd_KP::SendParseError(int logVariant) {
    if (endpoint == nullptr) return;
    SendAnswer(
        AnswerPeer::Session(endpoint), std::string_view(kReplyParseError, kReplyParseErrorLength),
        AnswerLog{"网络命令解析", logVariant == 1 ? "发送返回错误信息失败(1),网络异常错误代码(%d)..."
                                                  : "发送返回错误信息失败(3),网络异常错误代码(%d)..."});
}

bool CNetCmd_KP::ParseAndExecute(int length, char* text) {
    std::string received = std::move(pendingLine);
    pendingLine.clear();
    if (text != nullptr && length > 0) {
        std::string_view bytes(text, static_cast<std::size_t>(length));
        // Heartbeats that begin a receive between two lines are dropped, never answered; a bare one
        // would otherwise wait as the start of a line.
        if (received.empty()) bytes = SkipLeadingHeartbeats(bytes);
        received.append(bytes);
    }

    // A line that has not ended waits for the bytes that complete it.
    if (received.empty()) return true;
    std::size_t complete = EndOfLastLineBreak(received);
    std::string tail = received.substr(complete);
    received.resize(complete);
    if (complete == 0) return KeepPendingLine(std::move(tail));

    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < received.size()) {
        while (pos < received.size() && IsLineBreak(received[pos])) ++pos;
        std::size_t end = pos;
        while (end < received.size() && !IsLineBreak(received[end])) ++end;
        if (end > pos) lines.emplace_back(received, pos, end - pos);
        pos = end;
    }
    if (lines.empty()) {
        WriteLog("ZolServer SCPI协议命令错误,怀疑命令结尾缺少回车换行字符...");
        SendParseError(3);
        return false;
    }

    return RunLines(std::move(lines), 0, std::move(tail));
}

bool CNetCmd_KP::RunHeldLines() {
    std::vector<std::string> lines = std::move(heldLines_);
    heldLines_.clear();
    std::string tail = std::move(heldTail_);
    heldTail_.clear();
    return RunLines(std::move(lines), 0, std::move(tail));
}

bool CNetCmd_KP::RunLines(std::vector<std::string>&& lines, std::size_t from, std::string&& tail) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // A command runs once the main thread has answered the ones before it, so the answers keep
        // the commands' order and the connection reads no further ahead than one receive. On a
        // connection that is gone the rest is not run: nothing it answers can arrive. An event
        // loop does not wait: the rest is held until it is told.
        if (line != kBareHeartbeat && endpoint != nullptr) {
            const RequestsServed served = endpoint->AwaitServedRequests();
            if (served == RequestsServed::kGone) {
                parsedCommands.clear();
                pendingLine.clear();
                return true;
            }
            if (served == RequestsServed::kLater) {
                heldLines_.assign(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(i)),
                                  std::make_move_iterator(lines.end()));
                heldTail_ = std::move(tail);
                return true;
            }
        }
        if (!HandleLine(line)) {
            parsedCommands.clear();
            return false;
        }
    }
    return KeepPendingLine(std::move(tail));
}

bool CNetCmd_KP::KeepPendingLine(std::string&& tail) {
    // A line longer than the line buffer can never be run: it does not parse.
    if (tail.size() > kMaxCommandLineBytes) {
        WriteLog("ZolServer 网络命令解析错误 - %s",
                 MaskCommandLineForLog(tail.substr(0, kMaxCommandLineBytes)).c_str());
        SendParseError(1);
        return false;
    }
    pendingLine = std::move(tail);
    return true;
}

bool CNetCmd_KP::HandleLine(const std::string& line) {
    // A heartbeat is never answered.
    if (line == kBareHeartbeat) return true;

    std::string lineBuffer = line;
    lineBuffer += "\r\n";
    parsedCommands.clear();
    bool parsed =
        line.size() <= kMaxCommandLineBytes && Dictionary().ParseCommandText(parsedCommands, lineBuffer);
    if (!parsed) {
        parsedCommands.clear();
        if (netportMode != 0 && netportNumber != 0 && line.size() <= kMaxCommandLineBytes) {
            // The device gets the line as it came; what it answers goes back to the client.
            return ForwardRawCommandToNetport(*this, lineBuffer.c_str());
        }
        std::string shown = line.size() > kMaxCommandLineBytes ? line.substr(0, kMaxCommandLineBytes) : line;
        WriteLog("ZolServer 网络命令解析错误 - %s", MaskCommandLineForLog(shown).c_str());
        SendParseError(1);
        return false;
    }
    std::size_t count = parsedCommands.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (!ExecuteCommand(lineBuffer.c_str(), i)) {
            parsedCommands.clear();
            WriteLog("ZolServer 单条命令处理错误 - %s", MaskCommandLineForLog(line).c_str());
            return false;
        }
    }
    parsedCommands.clear();
    return true;
}
