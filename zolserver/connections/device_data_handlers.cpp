// The received-data handlers of KT310-listener and set-top-box connections: command lines run in
// the connection's interpreter; a KT310 definite-length block is a history upload
// (connections/history_upload.h); a set-top box's block (an alarm) is refused with "#110" and
// ends the connection, since nothing here can store it yet.
#include <string>
#include <vector>

#include "connections/answers.h"
#include "connections/block_framing.h"
#include "connections/device_sessions.h"
#include "connections/history_upload.h"
#include "connections/net_endpoint.h"
#include "core/log.h"
#include "platform/codepage.h"

// Log formats are program text that WriteLog turns into GBK, so the prefixes join them as literals.
#define ZOL_KT310_DATA_TAG "接收KT310(RX9、C-CMTS等)设备数据"
#define ZOL_STB_DATA_TAG "接收广电机顶盒(STB)设备数据"
#define ZOL_KT310_DATA "ZolServer(" ZOL_KT310_DATA_TAG ") "
#define ZOL_STB_DATA "ZolServer(" ZOL_STB_DATA_TAG ") "

namespace {

enum class Kind { kKT310, kStb };

constexpr std::size_t kLoggedLineBytes = 800;

long ReceiveOnce(CNetWork_KP& endpoint, std::vector<char>& buffer) {
    buffer.assign(kReceiveChunkBytes + 3, '\0');
    return platform::ReceiveSome(endpoint.m_socket, buffer.data(), kReceiveChunkBytes, true);
}

// The first line of a text for the log, its parameters masked: a login carries a password.
std::string LoggedLine(std::string_view text) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end);
    line = platform::CutGbk(line, kLoggedLineBytes);
    return MaskCommandLineForLog(line);
}

void LogCommandText(Kind kind, std::string_view text) {
    const std::string shown = LoggedLine(text);
    if (kind == Kind::kKT310) {
        WriteLog(ZOL_KT310_DATA "协议内容:%s...", shown.c_str());
    } else {
        WriteLog(ZOL_STB_DATA "协议内容:%s...", shown.c_str());
    }
}

bool NothingReceived(Kind kind) {
    if (kind == Kind::kKT310) {
        WriteLog(ZOL_KT310_DATA "接收到的数据长度小于等于零...");
    } else {
        WriteLog(ZOL_STB_DATA "接收到的数据长度小于等于零...");
    }
    return false;
}

// "#110"; a failed send is logged with the answer's number.
void AnswerFailure(CNetWork_KP& endpoint, Kind kind, int number) {
    const std::string failure =
        "发送返回错误信息失败(" + std::to_string(number) + "),网络异常错误代码(%d)...";
    SendAnswer(AnswerPeer::Session(&endpoint), std::string_view(kReplyZero, kReplyZeroLength),
               AnswerLog{kind == Kind::kKT310 ? ZOL_KT310_DATA_TAG : ZOL_STB_DATA_TAG, failure.c_str()});
}

bool RefuseBlock(CNetWork_KP& endpoint, Kind kind) {
    if (kind == Kind::kKT310) {
        WriteLog(ZOL_KT310_DATA "接收到数据块(历史记录上传),本服务器尚不能处理此类上传...");
    } else {
        WriteLog(ZOL_STB_DATA "接收到数据块(告警上传),本服务器尚不能处理此类上传...");
    }
    AnswerFailure(endpoint, kind, 1);
    return false;
}

bool IsStbSeparator(char c) { return c == '\r' || c == '\n' || c == 19 || c == 16; }

// One line of a box, or the part of a line that has not ended yet (`ended` false): both go to the
// interpreter, which keeps an unended part and joins it to what the next receive brings, as it
// does on the KT310 port.
bool RunStbLine(CNetWork_KP& endpoint, std::string_view line, bool ended) {
    if (ended) LogCommandText(Kind::kStb, endpoint.m_cmd->PendingLine() + std::string(line));
    std::string text(line);
    if (ended) text += "\r\n";
    endpoint.m_cmd->SetStbConnectionNumber(endpoint.m_stbNo);
    endpoint.m_cmd->SetStbPeerIp(platform::GbkToUtf16Lossy(endpoint.m_stbPeerIp));
    return endpoint.m_cmd->ParseAndExecute(static_cast<int>(text.size()), text.data());
}

}  // namespace

bool HandleKT310Data(CNetWork_KP& endpoint) {
    std::vector<char> buffer;
    const long n = ReceiveOnce(endpoint, buffer);
    if (n <= 0) return NothingReceived(Kind::kKT310);
    if (buffer[0] == '#') return HandleKt310Upload(endpoint, buffer.data(), static_cast<int>(n));
    LogCommandText(Kind::kKT310, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    endpoint.m_cmd->SetKt310ConnectionNumber(endpoint.m_kt310No);
    endpoint.m_cmd->SetKt310PeerIp(platform::GbkToUtf16Lossy(endpoint.m_kt310PeerIp));
    return endpoint.m_cmd->ParseAndExecute(static_cast<int>(n), buffer.data());
}

bool HandleStbData(CNetWork_KP& endpoint) {
    std::vector<char> buffer;
    const long n = ReceiveOnce(endpoint, buffer);
    if (n <= 0) return NothingReceived(Kind::kStb);
    const std::string_view received(buffer.data(), static_cast<std::size_t>(n));
    // Bytes that continue a line of the last receive belong to that line, whatever they begin with.
    bool continuing = !endpoint.m_cmd->PendingLine().empty();
    if (!continuing && received[0] == '#') return RefuseBlock(endpoint, Kind::kStb);
    bool result = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (!IsStbSeparator(received[i])) continue;
        const std::string_view line = received.substr(start, i - start);
        if (continuing) {
            result = RunStbLine(endpoint, line, true);
        } else if (!line.empty()) {
            result = line[0] == '#' ? RefuseBlock(endpoint, Kind::kStb) : RunStbLine(endpoint, line, true);
        }
        continuing = false;
        start = i + 1;
    }
    if (start < received.size()) {
        const std::string_view rest = received.substr(start);
        if (!continuing && rest[0] == '#') return RefuseBlock(endpoint, Kind::kStb);
        // The interpreter refuses a part longer than a line can be.
        if (!RunStbLine(endpoint, rest, false)) return false;
    }
    return result;
}
