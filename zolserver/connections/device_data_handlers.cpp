// The received-data handlers of KT310-listener and set-top-box connections: command lines run in
// the connection's interpreter; a KT310 definite-length block is a history upload
// (connections/history_upload.h); a set-top box's alarm block is reassembled and handed to the
// main thread, which stores it and answers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connections/answers.h"
#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_sessions.h"
#include "connections/history_upload.h"
#include "connections/net_endpoint.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "platform/codepage.h"
#include "platform/environment.h"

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

// The digit limit of an alarm block's header, the room a block may take beyond its announced
// size, and the longest payload a box sends: the head and 2274 channel records, 40960 bytes, all
// that the main thread takes.
constexpr int kStbBlockDigitLimit = 9;
constexpr int kStbBlockSlack = 10240;
constexpr int kStbAlarmPayloadBytes = 40960;

// An alarm block of which `held` has arrived (it begins with "#"): the rest is received, the
// payload goes to the main thread, which answers the box. A block that cannot be taken is
// answered "#110" here and ends the connection. The bytes that arrived behind the block go to
// `after`.
bool TakeStbBlock(CNetWork_KP& endpoint, std::string_view arrived, std::string& after) {
    // A box sends its alarms once it has registered: nothing is taken for a block before.
    if (g_stbConnections.At(endpoint.m_stbNo).flags[0].load() == 0) {
        WriteLog(ZOL_STB_DATA "广电机顶盒(IP地址:%s)未注册前发送数据块,拒绝接收...",
                 endpoint.m_stbPeerIp.c_str());
        AnswerFailure(endpoint, Kind::kStb, 4);
        return false;
    }
    // A header cut by the network is completed first: "#", its digit count, that many digits.
    char head[2 + kStbBlockDigitLimit];
    std::string joined;
    std::string_view held = arrived;
    if (held.size() < sizeof head) {
        std::copy(held.begin(), held.end(), head);
        int have = static_cast<int>(held.size());
        for (;;) {
            const bool counted = have >= 2 && head[1] >= '1' && head[1] <= '0' + kStbBlockDigitLimit;
            const int wanted = have < 2 ? 2 : (counted ? 2 + head[1] - '0' : have);
            if (have >= wanted) break;
            if (!ReceiveUntilLength(endpoint.m_socket, head, wanted, have, wanted, have)) break;
        }
        joined.assign(head, static_cast<std::size_t>(have));
        held = joined;
    }
    int header = 0;
    const int length =
        ParseBlockHeader(held.data(), static_cast<int>(held.size()), kStbBlockDigitLimit, header);
    if (length < 0) {
        // Without a header there is no size to take the block by.
        WriteLog(ZOL_STB_DATA "数据解析异常...");
        AnswerFailure(endpoint, Kind::kStb, 2);
        return false;
    }
    if (length > kStbAlarmPayloadBytes) {
        // No box sends more; room for such an announcement (up to 999,999,999 bytes) is never made.
        WriteLog(ZOL_STB_DATA "接收到的数据包长度过长异常,实际接收长度(%d)超过标准长度(%d)...", length,
                 kStbAlarmPayloadBytes);
        AnswerFailure(endpoint, Kind::kStb, 4);
        return false;
    }
    const int capacity = header + length + kStbBlockSlack;
    const int n = static_cast<int>(held.size());
    if (n >= capacity) {
        WriteLog(ZOL_STB_DATA "接收到的数据包长度过长异常,实际接收长度(%d)超过标准长度(%d)...", n, capacity);
        AnswerFailure(endpoint, Kind::kStb, 4);
        return false;
    }
    // Grows as the block arrives, never initialised: only what arrives is touched.
    BlockBuffer block(capacity);
    int have = n;
    const bool roomy = block.Reserve(n);
    if (roomy) std::copy(held.begin(), held.end(), block.data());
    const bool taken = roomy && ReceiveUntilLength(endpoint.m_socket, block, n, header + length + 2, have);
    if (!roomy || block.OverBudget()) {
        WriteLog(ZOL_STB_DATA
                 "接收数据块所需内存(%d字节)超过服务器接收数据块的内存上限(%lld字节),拒绝接收...",
                 capacity, platform::CurrentEnvironment()->blockFraming.bytesInFlightLimit);
        AnswerFailure(endpoint, Kind::kStb, 4);
        return false;
    }
    if (!taken) {
        WriteLog(ZOL_STB_DATA "服务器数据组包异常(已经收到包长:%d,实际应收包长:%d)...", have,
                 header + length + 2);
        AnswerFailure(endpoint, Kind::kStb, 3);
        return false;
    }
    const int end = header + length + 2;
    after.assign(block.data() + end, static_cast<std::size_t>(have - end));
    // One block at a time on the main thread: the next waits here, and the box's further bytes wait
    // in the socket. A box that is gone has nobody to answer: its block is not stored.
    if (!endpoint.AwaitServedRequests()) {
        after.clear();
        return true;
    }
    platform::ThreadMessage work;
    work.message = WM_ZOL_STB_ALARM;
    work.lParam = static_cast<std::uint64_t>(endpoint.m_stbNo) * kStbAlarmNumberFactor +
                  static_cast<std::uint64_t>(length);
    work.payload.assign(block.data() + header, static_cast<std::size_t>(length));
    work.generation = g_stbConnections.Generation(endpoint.m_stbNo).load();
    work.inFlight = platform::InFlightToken(g_stbConnections.At(endpoint.m_stbNo).requestsInFlight);
    if (!platform::PostThreadMessage(g_mainThreadId, std::move(work))) {
        const char(&serial)[20] = g_stbConnections.At(endpoint.m_stbNo).serials;
        WriteLog(ZOL_STB_DATA "(设备序列号:%s)给消息线程发送信息异常(1)...",
                 std::string(serial, strnlen(serial, sizeof serial)).c_str());
        AnswerFailure(endpoint, Kind::kStb, 1);
        return false;
    }
    return true;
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
    std::size_t length = static_cast<std::size_t>(n);
    // A device that is not answered for a stored block (a C-CMTS list) sends its next command at
    // once, and it can arrive in the receive that ends the block: it is handled, not dropped.
    while (length > 0 && buffer[0] == '#') {
        std::string after;
        if (!HandleKt310Upload(endpoint, buffer.data(), static_cast<int>(length), after)) return false;
        if (after.empty()) return true;
        length = after.size();
        buffer.assign(after.begin(), after.end());
        buffer.resize(length + 3, '\0');
    }
    LogCommandText(Kind::kKT310, std::string_view(buffer.data(), length));
    endpoint.m_cmd->SetKt310ConnectionNumber(endpoint.m_kt310No);
    endpoint.m_cmd->SetKt310PeerIp(platform::GbkToUtf16Lossy(endpoint.m_kt310PeerIp));
    return endpoint.m_cmd->ParseAndExecute(static_cast<int>(length), buffer.data());
}

bool HandleStbData(CNetWork_KP& endpoint) {
    std::vector<char> buffer;
    const long n = ReceiveOnce(endpoint, buffer);
    if (n <= 0) return NothingReceived(Kind::kStb);
    std::string bytes(buffer.data(), static_cast<std::size_t>(n));
    bool result = true;
    // Each pass takes lines up to a block, then the block; what arrived behind a block (a second
    // block of the same write, a command) is taken by the next pass.
    while (!bytes.empty()) {
        const std::string_view received(bytes);
        // Bytes that continue a line of the last receive belong to that line, whatever they begin with.
        bool continuing = !endpoint.m_cmd->PendingLine().empty();
        std::size_t blockAt = std::string_view::npos;
        std::size_t start = 0;
        for (std::size_t i = 0; i < received.size() && blockAt == std::string_view::npos; ++i) {
            if (i == start && !continuing && received[i] == '#') {
                blockAt = i;
                break;
            }
            if (!IsStbSeparator(received[i])) continue;
            const std::string_view line = received.substr(start, i - start);
            if (continuing || !line.empty()) result = RunStbLine(endpoint, line, true);
            continuing = false;
            start = i + 1;
        }
        if (blockAt == std::string_view::npos) {
            // The interpreter keeps a part of a line that has not ended, and refuses one longer than
            // a line can be.
            if (start < received.size() && !RunStbLine(endpoint, received.substr(start), false)) return false;
            return result;
        }
        std::string after;
        if (!TakeStbBlock(endpoint, received.substr(blockAt), after)) return false;
        result = true;
        bytes = std::move(after);
    }
    return result;
}
