// The receive side of a platform device mounted on a NETPORT: heartbeats are dropped, one block is
// assembled and either relayed whole to the Web client whose exchange runs or saved as a file.
#include <cstring>
#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "connections/net_device_session.h"
#include "connections/net_endpoint.h"
#include "connections/netport_devices.h"
#include "connections/netport_file_storage.h"
#include "core/log.h"

namespace {

// The log texts spell out 200 as a literal, so a change here needs the same change in the formats
// of LogFraming.
constexpr int kExcerptBytes = 200;

// Makes a terminated copy, because the receive buffers carry no ending zero and are printed with
// %s. A zero byte within the bytes ends the printed text early.
std::string Excerpt(const char* bytes, int length) {
    return std::string(bytes, static_cast<std::size_t>(length < kExcerptBytes ? length : kExcerptBytes));
}

// The "#16err:-4" answer of a block that could not be taken; the result is always false.
bool AnswerBadBlock(NetportRecord& record, int n) {
    // The exchange is completed only once the answer has gone out; with any other send result it
    // stays as it was.
    if (SendToNetportRequester(n, kReplyBadBlock, kReplyBadBlockLength) == RequesterSend::kSent) {
        CompleteNetportExchange(record, false);
    }
    return false;
}

// `received` is the size of the latest read, while `data` holds the kept bytes and that read
// joined, less the dropped heartbeats. `pendingBytes` is an untouched copy of the kept bytes.
void LogFraming(int n, const std::vector<char>& data, int received, int pending, const char* pendingBytes) {
    if (pending > 0) {
        WriteLog(
            "ZolServer(接收设备网口设备数据) "
            "服务器端口%d接收到的数据包异常,包头首字符不为#号(涉及粘包数据),首包长度:%d...",
            n, received);
        const char* receivedBytes = data.data() + pending;
        if (received > kExcerptBytes) {
            WriteLog(
                "ZolServer(接收设备网口设备数据) "
                "服务器端口%d接收到的首包异常数据包部分内容(200字节):%s,剩余粘包内容(%d字节):%s...",
                n, Excerpt(receivedBytes, received).c_str(), pending, Excerpt(pendingBytes, pending).c_str());
        } else {
            WriteLog(
                "ZolServer(接收设备网口设备数据) "
                "服务器端口%d接收到的首包异常数据包部分内容(%d字节):%s,剩余粘包内容(%d字节):%s...",
                n, received, Excerpt(receivedBytes, received).c_str(), pending,
                Excerpt(pendingBytes, pending).c_str());
        }
        return;
    }
    // Without kept bytes the length comes from `data`, so heartbeats dropped in front are not
    // counted.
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
    // The checks on `held` keep the index from going below zero when fewer than two bytes have
    // arrived.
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
    // Counts whole units from the front and erases them in one go: three units of 4 bytes would
    // move `at` to 12. A unit that has arrived in part stays in `data`.
    auto dropUnits = [&data](const char* unit, std::size_t size) {
        std::size_t at = 0;
        while (data.size() - at >= size && std::memcmp(data.data() + at, unit, size) == 0) at += size;
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
        return at > 0;
    };
    // The bare form is tried only when no full heartbeat stood in front, so one call removes a run
    // of one form, not a mixture.
    if (dropUnits(kHeartbeat, kHeartbeatLength)) return true;
    return dropUnits(kBareHeartbeat, kBareHeartbeatLength);
}

// Makes one read, joins it to what the previous block left over and takes at most one block to its
// end. The result is true for heartbeats, a relayed block, a saved file and a block of a kind not
// handled here.
bool HandleData(CNetWork_KP& endpoint, NetportRecord& record, int n) {
    std::vector<char> received(kReceiveChunkBytes);
    const long got = platform::ReceiveSome(endpoint.m_socket, received.data(), received.size());
    // This return comes before the kept bytes are taken, so they stay in the endpoint.
    if (got <= 0) {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d接收到的数据包长度小于等于零...", n);
        CompleteNetportExchange(record, false);
        return false;
    }
    const int receivedCount = static_cast<int>(got);
    std::vector<char> data;
    const int pending = endpoint.m_pendingBytes;
    std::string pendingCopy;
    if (pending > 0) {
        pendingCopy.assign(endpoint.m_pendingBlock.get(), static_cast<std::size_t>(pending));
        data.assign(pendingCopy.begin(), pendingCopy.end());
        // The kept bytes now live in the local copies. Clearing the count here means that no later
        // return leaves them to be joined a second time.
        endpoint.m_pendingBytes = 0;
        g_netportPendingFlag[n].store(1);
    } else {
        g_netportPendingFlag[n].store(0);
    }
    data.insert(data.end(), received.begin(), received.begin() + receivedCount);

    // The heartbeat counts even when the bytes behind it turn out to be bad.
    if (DropHeartbeats(data)) record.heartbeat.store(1);
    if (data.empty()) return true;
    if (data[0] != '#') {
        LogFraming(n, data, receivedCount, pending, pendingCopy.data());
        CompleteNetportExchange(record, false);
        return false;
    }
    int headerSize = 0;
    const int length = ParseBlockHeader(data.data(), static_cast<int>(data.size()), 6, headerSize);
    if (length < 0) {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d数据解析异常...", n);
        return AnswerBadBlock(record, n);
    }
    // Size of the assembly buffer. With a header of 6 bytes and a payload of 100, `bound` is 10346
    // and `whole` below is 108, the last two bytes being the line end. The check that follows
    // keeps the copy into `block` within the buffer.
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
    // `held` goes in as the count so far and comes back as the new count, which may exceed `whole`
    // when the next block's start arrived too.
    if (!ReceiveUntilLength(endpoint.m_socket, block.data(), bound, held, whole, held)) {
        LogAssembly(n, block, held, whole);
        return AnswerBadBlock(record, n);
    }
    // The surplus is stored before the line end is checked, so a bad block does not lose the bytes
    // after it. With `held` within `bound` it is at most 10240 - 2 = 10238 bytes, which
    // m_pendingBlock must have room for.
    if (held > whole) {
        endpoint.m_pendingBytes = held - whole;
        std::memcpy(endpoint.m_pendingBlock.get(), block.data() + whole,
                    static_cast<std::size_t>(held - whole));
    }
    const char* payload = block.data() + headerSize;
    if (block[static_cast<std::size_t>(whole - 2)] != '\r' ||
        block[static_cast<std::size_t>(whole - 1)] != '\n') {
        WriteLog("ZolServer(接收设备网口设备数据) 服务器端口%d数据解析异常...", n);
        return AnswerBadBlock(record, n);
    }
    const std::string_view body(payload, static_cast<std::size_t>(length));
    // A heartbeat can also come framed as a block's payload. It is noted like a leading one and
    // leaves the exchange open.
    if (body == kBareHeartbeat || body == kHeartbeat) {
        record.heartbeat.store(1);
        return true;
    }
    const std::int32_t kind = record.kind.load();
    if (kind == kindScreenPrint || kind == kindSorTrace) {
        const bool screen = kind == kindScreenPrint;
        // The bounded length allows for a path that fills the whole field without an ending zero.
        const std::string path(record.filePath, strnlen(record.filePath, sizeof record.filePath));
        // Stays the answer for both an empty path and a failed save.
        const char* answer = kReplyZero;
        if (path.empty()) {
            WriteLog(screen ? "ZolServer(接收设备网口设备数据) 服务器端口%dOTDR(GW640系列)截屏文件路径为空..."
                            : "ZolServer(接收设备网口设备数据) 服务器端口%d保存SOR文件路径为空...",
                     n);
        } else if (SaveReceivedFile(path, payload, length)) {
            answer = kReplyOne;
        } else {
            WriteLog(screen ? "ZolServer(接收设备网口设备数据) 服务器端口%d保存OTDR(GW640系列)截屏文件失败..."
                            : "ZolServer(接收设备网口设备数据) 服务器端口%d保存SOR文件失败...",
                     n);
        }
        // One length serves both answers, so kReplyZero and kReplyOne must be equally long.
        if (SendToNetportRequester(n, answer, kReplyOneLength) != RequesterSend::kSent) return false;
        CompleteNetportExchange(record, true);
        // Compares pointers, not text, which works because `answer` was set from one of these two
        // constants. A failed save thus returns false although its exchange was completed with
        // true.
        return answer == kReplyOne;
    }
    // For other kinds the block is discarded and the exchange left open.
    if (kind != kindOther && kind != kindIdentityQuery) return true;
    // Sends header, payload and line end as they came; the surplus beyond `whole` is not part of
    // it.
    if (SendToNetportRequester(n, block.data(), whole) != RequesterSend::kSent) return false;
    CompleteNetportExchange(record, true);
    return true;
}

}  // namespace

bool HandleNetportDeviceData(CNetWork_KP& endpoint) {
    const int n = endpoint.m_netport;
    // Slot 0 is not accepted, and the check must precede the indexing of g_netports.
    if (n < 1 || n >= kNetportTableCount) return false;
    NetportRecord& record = g_netports[n];
    const bool result = HandleData(endpoint, record, n);
    // Set whatever the outcome, but only after HandleData has finished with the record.
    record.idle.store(1);
    return result;
}
