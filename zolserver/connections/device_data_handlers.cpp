// The received-data handler of KT310-listener connections, on the device loop and on a registered
// connection's own thread: command lines run in the connection's interpreter; a definite-length
// block is a history upload (connections/history_upload.h). What both device kinds share (their
// log of a command text, their "#110") is here too; a set-top box's receive is
// connections/stb_receive.h's.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connections/answers.h"
#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_data.h"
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

using Kind = DeviceData;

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

// Always false: the connection is to be closed.
bool LogNothingReceived() {
    WriteLog(ZOL_KT310_DATA "接收到的数据长度小于等于零...");
    return false;
}

}  // namespace

void LogDeviceCommandText(Kind kind, std::string_view text) {
    const std::string shown = LoggedLine(text);
    if (kind == Kind::kKT310) {
        WriteLog(ZOL_KT310_DATA "协议内容:%s...", shown.c_str());
    } else {
        WriteLog(ZOL_STB_DATA "协议内容:%s...", shown.c_str());
    }
}

void AnswerDeviceFailure(CNetWork_KP& endpoint, Kind kind, int number) {
    const std::string failure =
        "发送返回错误信息失败(" + std::to_string(number) + "),网络异常错误代码(%d)...";
    SendAnswer(AnswerPeer::Session(&endpoint), std::string_view(kReplyZero, kReplyZeroLength),
               AnswerLog{kind == Kind::kKT310 ? ZOL_KT310_DATA_TAG : ZOL_STB_DATA_TAG, failure.c_str()});
}

bool HandleKT310Data(CNetWork_KP& endpoint) {
    std::vector<char> buffer;
    const long n = ReceiveOnce(endpoint, buffer);
    if (n <= 0) return LogNothingReceived();
    return HandleKt310Received(endpoint, buffer.data(), static_cast<std::size_t>(n));
}

bool HandleKt310Received(CNetWork_KP& endpoint, char* bytes, std::size_t length) {
    std::vector<char> buffer;
    char* text = bytes;
    // A device that is not answered for a stored block (a C-CMTS list) sends its next command at
    // once, and it can arrive in the receive that ends the block: it is handled, not dropped.
    while (length > 0 && text[0] == '#') {
        std::string after;
        if (!HandleKt310Upload(endpoint, text, static_cast<int>(length), after)) return false;
        if (after.empty()) return true;
        length = after.size();
        buffer.assign(after.begin(), after.end());
        buffer.resize(length + 3, '\0');
        text = buffer.data();
    }
    LogDeviceCommandText(Kind::kKT310, std::string_view(text, length));
    endpoint.m_cmd->SetKt310ConnectionNumber(endpoint.m_kt310No);
    endpoint.m_cmd->SetKt310PeerIp(platform::GbkToUtf16Lossy(endpoint.m_kt310PeerIp));
    return endpoint.m_cmd->ParseAndExecute(static_cast<int>(length), text);
}
