#include "connections/stb_receive.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/device_data.h"
#include "connections/net_endpoint.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "platform/codepage.h"
#include "platform/environment.h"

#define ZOL_STB_DATA "ZolServer(接收广电机顶盒(STB)设备数据) "

namespace {

// The digit limit of an alarm block's header, the room a block may take beyond its announced
// size, and the longest payload a box sends: the head and 2274 channel records, 40960 bytes, all
// that the main thread takes.
constexpr int kStbBlockDigitLimit = 9;
constexpr int kStbBlockSlack = 10240;
constexpr int kStbAlarmPayloadBytes = 40960;
// "#", the digit count and at most that many digits.
constexpr int kHeaderRoom = 2 + kStbBlockDigitLimit;

bool IsStbSeparator(char c) { return c == '\r' || c == '\n' || c == 19 || c == 16; }

// The time a block (and each stage of its header) has to arrive, counted from its start.
std::chrono::steady_clock::time_point BlockDeadline() {
    const platform::Environment::BlockFraming timing = platform::CurrentEnvironment()->blockFraming;
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(static_cast<long long>(timing.idleWaitMs) *
                                     (static_cast<long long>(timing.idleAttemptLimit) + 1));
}

// One line of a box, or the part of a line that has not ended yet (`ended` false): both go to the
// interpreter, which keeps an unended part and joins it to what the next receive brings, as it
// does on the KT310 port.
bool RunStbLine(CNetWork_KP& endpoint, std::string_view line, bool ended) {
    if (ended) LogDeviceCommandText(DeviceData::kStb, endpoint.m_cmd->PendingLine() + std::string(line));
    std::string text(line);
    if (ended) text += "\r\n";
    endpoint.m_cmd->SetStbConnectionNumber(endpoint.m_stbNo);
    endpoint.m_cmd->SetStbPeerIp(platform::GbkToUtf16Lossy(endpoint.m_stbPeerIp));
    return endpoint.m_cmd->ParseAndExecute(static_cast<int>(text.size()), text.data());
}

}  // namespace

// An alarm block of which the first bytes have arrived (they begin with "#"). Its header is
// completed first ("#", its digit count, that many digits), then the block is received by its
// length into a buffer that grows as it arrives (only what arrives is touched).
class StbReceive::Block {
public:
    explicit Block(std::string_view arrived) : arrived_(arrived) {
        if (arrived_.size() < static_cast<std::size_t>(kHeaderRoom)) {
            // A header cut by the network is completed first.
            std::copy(arrived_.begin(), arrived_.end(), head_);
            have_ = static_cast<int>(arrived_.size());
            arrived_.clear();
            heading_ = true;
        }
    }

    enum class Outcome { kMore, kRefused, kWhole };

    // What the block can be now; `after` gets what came behind a whole block.
    Outcome Advance(CNetWork_KP& endpoint, std::string& after) {
        if (heading_) {
            const bool counted = have_ >= 2 && head_[1] >= '1' && head_[1] <= '0' + kStbBlockDigitLimit;
            const int wanted = have_ < 2 ? 2 : (counted ? 2 + head_[1] - '0' : have_);
            if (have_ < wanted && !stopped_) {
                // Each stage of the header has the block's time.
                if (wanted != wanted_) {
                    wanted_ = wanted;
                    deadline_ = BlockDeadline();
                }
                return Outcome::kMore;
            }
            heading_ = false;
            stopped_ = false;
            arrived_.assign(head_, static_cast<std::size_t>(have_));
        }
        if (!opened_) {
            opened_ = true;
            return Open(endpoint, after);
        }
        if (have_ >= end_) {
            after.assign(block_->data() + end_, static_cast<std::size_t>(have_ - end_));
            return Outcome::kWhole;
        }
        if (!stopped_) return Outcome::kMore;
        if (block_->OverBudget()) return RefuseOverBudget(endpoint);
        WriteLog(ZOL_STB_DATA "服务器数据组包异常(已经收到包长:%d,实际应收包长:%d)...", have_, end_);
        AnswerDeviceFailure(endpoint, DeviceData::kStb, 3);
        return Outcome::kRefused;
    }

    void Read(CNetWork_KP& endpoint) {
        char* into = nullptr;
        int room = 0;
        if (heading_) {
            // Only the header's bytes: what follows it is read into the block.
            into = head_ + have_;
            room = wanted_ - have_;
            if (room <= 0) return;
        } else {
            // Room for one more receive, never more than the block can hold.
            if (!block_->Reserve(have_ + kReceiveChunkBytes)) {
                stopped_ = true;
                return;
            }
            into = block_->data() + have_;
            room = std::min(block_->allocated() - have_, kReceiveChunkBytes);
            if (room <= 0) {
                // The buffer is full short of the block: it never fits.
                stopped_ = true;
                return;
            }
        }
        const long n = platform::ReceiveSome(endpoint.m_socket, into, static_cast<std::size_t>(room), true);
        if (n > 0) {
            have_ += static_cast<int>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // A closed or failed connection brings no more bytes.
            stopped_ = true;
        }
    }

    std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
    void TimeOut() { stopped_ = true; }

private:
    // The header is whole (or will never be): the block's size decides whether it is taken.
    Outcome Open(CNetWork_KP& endpoint, std::string& after) {
        int header = 0;
        const int length =
            ParseBlockHeader(arrived_.data(), static_cast<int>(arrived_.size()), kStbBlockDigitLimit, header);
        if (length < 0) {
            // Without a header there is no size to take the block by.
            WriteLog(ZOL_STB_DATA "数据解析异常...");
            AnswerDeviceFailure(endpoint, DeviceData::kStb, 2);
            return Outcome::kRefused;
        }
        if (length > kStbAlarmPayloadBytes) {
            // No box sends more; room for such an announcement (up to 999,999,999 bytes) is never made.
            WriteLog(ZOL_STB_DATA "接收到的数据包长度过长异常,实际接收长度(%d)超过标准长度(%d)...", length,
                     kStbAlarmPayloadBytes);
            AnswerDeviceFailure(endpoint, DeviceData::kStb, 4);
            return Outcome::kRefused;
        }
        const int capacity = header + length + kStbBlockSlack;
        const int n = static_cast<int>(arrived_.size());
        if (n >= capacity) {
            WriteLog(ZOL_STB_DATA "接收到的数据包长度过长异常,实际接收长度(%d)超过标准长度(%d)...", n,
                     capacity);
            AnswerDeviceFailure(endpoint, DeviceData::kStb, 4);
            return Outcome::kRefused;
        }
        block_.emplace(capacity);
        if (!block_->Reserve(n)) return RefuseOverBudget(endpoint);
        std::copy(arrived_.begin(), arrived_.end(), block_->data());
        arrived_.clear();
        arrived_.shrink_to_fit();
        header_ = header;
        length_ = length;
        have_ = n;
        end_ = header + length + 2;
        deadline_ = BlockDeadline();
        return Advance(endpoint, after);
    }

    Outcome RefuseOverBudget(CNetWork_KP& endpoint) {
        WriteLog(ZOL_STB_DATA
                 "接收数据块所需内存(%d字节)超过服务器接收数据块的内存上限(%lld字节),拒绝接收...",
                 block_->capacity(), platform::CurrentEnvironment()->blockFraming.bytesInFlightLimit);
        AnswerDeviceFailure(endpoint, DeviceData::kStb, 4);
        return Outcome::kRefused;
    }

public:
    // The payload of a whole block.
    std::string_view Payload() {
        return std::string_view(block_->data() + header_, static_cast<std::size_t>(length_));
    }

private:
    std::string arrived_;
    char head_[kHeaderRoom] = {};
    bool heading_ = false;
    int wanted_ = 0;
    bool opened_ = false;
    std::optional<BlockBuffer> block_;
    int header_ = 0;
    int length_ = 0;
    int have_ = 0;
    int end_ = 0;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point deadline_ = BlockDeadline();
};

StbReceive::StbReceive() = default;
StbReceive::~StbReceive() = default;

void StbReceive::Begin(std::string bytes) {
    bytes_ = std::move(bytes);
    pos_ = 0;
    result_ = true;
    block_.reset();
}

std::chrono::steady_clock::time_point StbReceive::Deadline() const {
    return block_ ? block_->Deadline() : std::chrono::steady_clock::time_point::max();
}

void StbReceive::TimeOut() {
    if (block_) block_->TimeOut();
}

void StbReceive::ReadBlockBytes(CNetWork_KP& endpoint) {
    if (block_) block_->Read(endpoint);
}

StbReceive::Step StbReceive::Advance(CNetWork_KP& endpoint) {
    for (;;) {
        if (block_) {
            std::string after;
            switch (block_->Advance(endpoint, after)) {
                case Block::Outcome::kMore:
                    return Step::kMoreBytes;
                case Block::Outcome::kRefused:
                    block_.reset();
                    bytes_.clear();
                    pos_ = 0;
                    result_ = false;
                    return Step::kDone;
                case Block::Outcome::kWhole:
                    break;
            }
            // A whole block waits, as a line does, for room on the main thread.
            if (endpoint.LoopMustWait()) return Step::kAwaitServed;
            platform::ThreadMessage work;
            work.message = WM_ZOL_STB_ALARM;
            const std::string_view payload = block_->Payload();
            work.lParam =
                static_cast<std::uint64_t>(endpoint.m_stbNo) * kStbAlarmNumberFactor + payload.size();
            work.payload.assign(payload.data(), payload.size());
            block_.reset();
            work.generation = g_stbConnections.Generation(endpoint.m_stbNo).load();
            work.inFlight = platform::InFlightToken(g_stbConnections.At(endpoint.m_stbNo).requestsInFlight,
                                                    endpoint.RequestNotice());
            if (!platform::PostThreadMessage(g_mainThreadId, std::move(work))) {
                WriteLog(ZOL_STB_DATA "(设备序列号:%s)给消息线程发送信息异常(1)...",
                         SessionText(g_stbConnections.At(endpoint.m_stbNo).serials).c_str());
                AnswerDeviceFailure(endpoint, DeviceData::kStb, 1);
                bytes_.clear();
                pos_ = 0;
                result_ = false;
                return Step::kDone;
            }
            // What arrived behind the block (a second block of the same write, a command) is
            // taken as the rest of this receive.
            bytes_ = std::move(after);
            pos_ = 0;
            result_ = true;
            continue;
        }
        if (pos_ >= bytes_.size()) return Step::kDone;
        // One line or block on the main thread at a time: the next waits, and the box's further
        // bytes wait in the socket.
        if (endpoint.HasRequestsInFlight() || endpoint.LoopMustWait()) return Step::kAwaitServed;
        const std::string_view received = std::string_view(bytes_).substr(pos_);
        // Bytes that continue a line of the last receive belong to that line, whatever they begin with.
        const bool continuing = !endpoint.m_cmd->PendingLine().empty();
        if (!continuing && received[0] == '#') {
            // A box sends its alarms once it has registered: nothing is taken for a block before.
            if (g_stbConnections.At(endpoint.m_stbNo).flags[0].load() == 0) {
                WriteLog(ZOL_STB_DATA "广电机顶盒(IP地址:%s)未注册前发送数据块,拒绝接收...",
                         endpoint.m_stbPeerIp.c_str());
                AnswerDeviceFailure(endpoint, DeviceData::kStb, 4);
                bytes_.clear();
                pos_ = 0;
                result_ = false;
                return Step::kDone;
            }
            block_ = std::make_unique<Block>(received);
            bytes_.clear();
            pos_ = 0;
            continue;
        }
        const auto separator = std::find_if(received.begin(), received.end(), IsStbSeparator);
        if (separator == received.end()) {
            // The interpreter keeps a part of a line that has not ended, and refuses one longer
            // than a line can be.
            if (!RunStbLine(endpoint, received, false)) result_ = false;
            bytes_.clear();
            pos_ = 0;
            return Step::kDone;
        }
        const std::size_t length = static_cast<std::size_t>(separator - received.begin());
        const std::string_view line = received.substr(0, length);
        pos_ += length + 1;
        if (continuing || !line.empty()) result_ = RunStbLine(endpoint, line, true);
    }
}
