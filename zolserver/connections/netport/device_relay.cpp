// The receive side of a platform device mounted on a NETPORT: heartbeats are dropped, one block is
// assembled and either relayed whole to the Web client whose exchange runs or saved as a file.
#include <cstring>
#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "connections/net_device_session.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "connections/netport/file_storage.h"
#include "core/log.h"

namespace {

constexpr int kExcerptBytes = 200;

std::string Excerpt(const char* bytes, int length) {
    return std::string(bytes, static_cast<std::size_t>(length < kExcerptBytes ? length : kExcerptBytes));
}

// The "#16err:-4" answer of a block that could not be taken; the result is always false.
bool AnswerBadBlock(NetportRecord& record, int n) {
    if (SendToNetportRequester(n, kReplyBadBlock, kReplyBadBlockLength) == RequesterSend::kSent) {
        CompleteNetportExchange(record, false);
    }
    return false;
}

void LogFraming(int n, const std::vector<char>& data) {
    const int length = static_cast<int>(data.size());
    WriteLog(
        "ZolServer(接收设备网口设备数据) "
        "服务器端口%d接收到的数据包异常,包头首字符不为#号(原始接收数据),首包长度:%d...",
        n, length);
    if (length > kExcerptBytes) {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d接收到的首包异常数据包部分内容(200字节):%s...",
                 n, Excerpt(data.data(), length).c_str());
    } else {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d接收到的首包异常数据包部分内容(%d字节):%s...",
                 n, length, Excerpt(data.data(), length).c_str());
    }
}

void LogAssembly(int n, const std::vector<char>& block, int held, int wanted) {
    WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d数据组包异常(已经收到包长:%d,实际应收包长:%d)...",
             n, held, wanted);
    const bool cr = held >= 2 && block[static_cast<std::size_t>(held - 2)] == '\r';
    const bool lf = held >= 1 && block[static_cast<std::size_t>(held - 1)] == '\n';
    if (cr && lf) {
        WriteLog(
            "ZolServer(接收设备网口设备数据) 服务器端口%d数据组包异常,已经收到的数据包结尾带有回车换行符...",
            n);
    } else if (cr) {
        WriteLog(
            "ZolServer(接收设备网口设备数据) "
            "服务器端口%d数据组包异常,已经收到的数据包结尾带有回车符没有换行符...",
            n);
    } else if (lf) {
        WriteLog(
            "ZolServer(接收设备网口设备数据) "
            "服务器端口%d数据组包异常,已经收到的数据包结尾带有换行符没有回车符...",
            n);
    } else {
        WriteLog(
            "ZolServer(接收设备网口设备数据) 服务器端口%d数据组包异常,已经收到的数据包结尾没有回车换行符...",
            n);
    }
}

// Drops the leading heartbeats; true when any was dropped.
bool DropHeartbeats(std::vector<char>& data) {
    auto dropUnits = [&data](const char* unit, std::size_t size) {
        std::size_t at = 0;
        while (data.size() - at >= size && std::memcmp(data.data() + at, unit, size) == 0) at += size;
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
        return at > 0;
    };
    if (dropUnits(kHeartbeat, kHeartbeatLength)) return true;
    return dropUnits(kBareHeartbeat, kBareHeartbeatLength);
}

constexpr int kHeaderDigitLimit = 6;

// A reply is taken only by an exchange that waits for one.
bool ExchangeWaits(const NetportRecord& record) {
    return record.busy.load() == 1 && record.replyDone.load(std::memory_order_acquire) == 0;
}

// The bytes a block's header needs that `data` does not hold yet: the segments may cut a header
// anywhere. 0 when the header is whole, or when it is already malformed (the parse says so).
std::size_t MissingHeaderBytes(const std::vector<char>& data) {
    if (data.size() < 2) return 2 - data.size();
    const char digit = data[1];
    if (digit < '0' || digit > '0' + kHeaderDigitLimit) return 0;
    const std::size_t header = 2 + static_cast<std::size_t>(digit - '0');
    return data.size() < header ? header - data.size() : 0;
}

// The answer to a screen print or an SOR trace: the payload saved under the client's path. A save
// that fails fails this request only ("#110"); the device did nothing wrong.
const char* SaveReply(NetportRecord& record, int n, const char* payload, int length) {
    const bool screen = record.kind.load() == kindScreenPrint;
    const std::string path(record.filePath, strnlen(record.filePath, sizeof record.filePath));
    if (path.empty()) {
        WriteLog(screen ? "ZolServer(接收设备网口设备数据) 服务器端口%dOTDR(GW640系列)截屏文件路径为空..."
                        : "ZolServer(接收设备网口设备数据) 服务器端口%d保存SOR文件路径为空...",
                 n);
        return kReplyZero;
    }
    if (SaveReceivedFile(path, payload, length)) return kReplyOne;
    WriteLog(screen ? "ZolServer(接收设备网口设备数据) 服务器端口%d保存OTDR(GW640系列)截屏文件失败..."
                    : "ZolServer(接收设备网口设备数据) 服务器端口%d保存SOR文件失败...",
             n);
    return kReplyZero;
}

void LogUnaskedReply(int n, std::size_t bytes) {
    WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d收到没有对应请求的数据(%d字节),数据被丢弃...", n,
             static_cast<int>(bytes));
}

bool HandleData(CNetWork_KP& endpoint, NetportRecord& record, int n) {
    std::vector<char> data(kReceiveChunkBytes);
    const long got = platform::ReceiveSome(endpoint.m_socket, data.data(), data.size());
    if (got <= 0) {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d接收到的数据包长度小于等于零...", n);
        CompleteNetportExchange(record, false);
        return false;
    }
    data.resize(static_cast<std::size_t>(got));
    // Every block of the receive is handled here: nothing waits for a later receive.
    endpoint.m_pendingBytes = 0;
    g_netportPendingFlag[n].store(0);
    for (;;) {
        if (DropHeartbeats(data)) MarkNetportHeartbeat(record);
        if (data.empty()) return true;
        if (data[0] != '#') {
            LogFraming(n, data);
            CompleteNetportExchange(record, false);
            return false;
        }
        if (const std::size_t missing = MissingHeaderBytes(data); missing > 0) {
            const int held = static_cast<int>(data.size());
            const int wanted = held + static_cast<int>(missing);
            data.resize(static_cast<std::size_t>(wanted));
            int now = held;
            ReceiveUntilLength(endpoint.m_socket, data.data(), wanted, held, wanted, now);
            data.resize(static_cast<std::size_t>(now));
        }
        int headerSize = 0;
        const int length =
            ParseBlockHeader(data.data(), static_cast<int>(data.size()), kHeaderDigitLimit, headerSize);
        if (length < 0) {
            WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d数据解析异常...", n);
            return AnswerBadBlock(record, n);
        }
        const int bound = headerSize + length + 10240;
        if (static_cast<int>(data.size()) >= bound) {
            WriteLog(
                "ZolServer(接收设备网口设备数据) "
                "服务器端口%d接收到的数据包长度过长异常,实际接收长度(%d)超过标准长度(%d)...",
                n, static_cast<int>(data.size()), bound);
            CompleteNetportExchange(record, false);
            return false;
        }
        const int whole = headerSize + length + 2;
        std::vector<char> block(static_cast<std::size_t>(bound));
        std::memcpy(block.data(), data.data(), data.size());
        int held = static_cast<int>(data.size());
        if (!ReceiveUntilLength(endpoint.m_socket, block.data(), bound, held, whole, held)) {
            LogAssembly(n, block, held, whole);
            return AnswerBadBlock(record, n);
        }
        // What came after the block in the same receives.
        data.assign(block.begin() + whole, block.begin() + held);
        const char* payload = block.data() + headerSize;
        if (block[static_cast<std::size_t>(whole - 2)] != '\r' ||
            block[static_cast<std::size_t>(whole - 1)] != '\n') {
            WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d数据解析异常...", n);
            return AnswerBadBlock(record, n);
        }
        const std::string_view body(payload, static_cast<std::size_t>(length));
        if (body == kBareHeartbeat || body == kHeartbeat) {
            MarkNetportHeartbeat(record);
            continue;
        }
        const std::int32_t kind = record.kind.load();
        if (kind != kindOther && kind != kindIdentityQuery && kind != kindScreenPrint &&
            kind != kindSorTrace) {
            continue;
        }
        if (!ExchangeWaits(record)) {
            // A second reply to one command, or one that came after its exchange ended: it
            // belongs to no request, and the next request must not take it for its own.
            LogUnaskedReply(n, static_cast<std::size_t>(whole));
            continue;
        }
        // A requester that has left (or whose send failed) loses its reply and nothing more: the send's
        // line says so, and the device, which answered, serves the other clients on.
        if (kind == kindScreenPrint || kind == kindSorTrace) {
            SendToNetportRequester(n, SaveReply(record, n, payload, length), kReplyOneLength);
        } else {
            SendToNetportRequester(n, block.data(), whole);
        }
        CompleteNetportExchange(record, true);
        // The exchange has its reply: whatever else came with it was asked for by no one.
        DropHeartbeats(data);
        if (!data.empty()) LogUnaskedReply(n, data.size());
        return true;
    }
}

}  // namespace

bool HandleNetportDeviceData(CNetWork_KP& endpoint) {
    const int n = endpoint.m_netport;
    if (n < 1 || n >= kNetportTableCount) return false;
    NetportRecord& record = g_netports[n];
    const bool result = HandleData(endpoint, record, n);
    MarkNetportIdle(record);
    return result;
}
