/*
 * Carries a single main-thread request through a batch, from posted message to answer.
 * TakeBatchedRequest classifies it and holds its connection, PrepareBatchedRequest checks it and
 * copies what the statements need, and RunBatchedRequest or RunBatchedRequests does the database
 * work. FinishBatchedRequest then closes it, taking back what a failed request recorded on its
 * connection. The steps must run in that order, because each relies on fields of the request that
 * the one before filled. Requests share the connection tables and a map of card-type answers that
 * has to be emptied between batches.
 */
#include "dataservice/batched_requests.h"

#include <cstring>
#include <map>

#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "dataservice/device_list_rows.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/handler_answers.h"
#include "dataservice/kept_offline_marks.h"
#include "dataservice/mounted_device_records.h"
#include "platform/codepage.h"
#include "protocol/registration_commands.h"

namespace {

// Indexed by request code minus TYPE_DEVIDN_EXTERNLIST, so the order here must follow the codes:
// code 7 takes the first text and code 15 the ninth. A code added to the range in BatchedKindOf
// needs its text here too, or TagOf reads past the end.
constexpr const char* kKt310Tags[] = {
    "KT310序列号注册",         "KT310系统MAC地址注册",    "KT310HFCWIFIMAC地址注册",
    "KT310HFCCMMAC地址注册",   "KT310软件版本号信息注册", "KT310硬件版本号信息注册",
    "KT310固件版本号信息注册", "KT310选件状态信息注册",   "KT310校准验证日期信息注册",
};
constexpr const char* kStbRegistrationTag = "广电机顶盒(STB)设置仪器注册信息";
constexpr const char* kStbMacTag = "广电机顶盒(STB)STB的MAC地址注册";
constexpr const char* kAlarmTag = "广电机顶盒(STB)设备报警";
constexpr const char* kKt310OfflineTag = "远程连接便携设备离线修改状态位为零(NB-7和KT310单台设备)";
constexpr const char* kStbOfflineTag = "远程连接便携设备离线修改状态位为零(广电机顶盒(STB)单台设备)";

// Connection numbers start at 1. The test is made on the full 64 bits, before callers narrow to
// int: 4294967297 would narrow to 1, but is refused here.
bool InRange(std::uint64_t n, int count) { return n >= 1 && n <= static_cast<std::uint64_t>(count); }

// Narrowing loses nothing for a KT310 request, since BatchedKindOf has already limited the code to
// the batch's range.
int Kt310Code(const BatchedRequest& r) {
    return static_cast<int>(static_cast<std::int64_t>(r.message.lParam));
}

// The KT310 index has no bounds check of its own: it depends on r.kind having come from
// BatchedKindOf. Offline marks of both device families share one kind, so their message number
// picks the text.
const char* TagOf(const BatchedRequest& r) {
    switch (r.kind) {
        case BatchedKind::kStbRegistration:
            return kStbRegistrationTag;
        case BatchedKind::kStbMac:
            return kStbMacTag;
        case BatchedKind::kKt310Registration:
            return kKt310Tags[Kt310Code(r) - TYPE_DEVIDN_EXTERNLIST];
        case BatchedKind::kStbAlarm:
            return kAlarmTag;
        case BatchedKind::kOfflineMark:
            return r.message.message == WM_ZOL_DEVICE_OFFLINE ? kKt310OfflineTag : kStbOfflineTag;
        case BatchedKind::kNone:
            break;
    }
    return "";
}

// Everything that is not a KT310 request counts as a box. An offline mark has no connection
// number, and FinishBatchedRequest returns before asking for its peer.
AnswerPeer PeerOf(const BatchedRequest& r) {
    return r.kind == BatchedKind::kKt310Registration ? AnswerPeer::Kt310(r.n) : AnswerPeer::Stb(r.n);
}

// The card types a batch has asked for: asked once a batch, the answer of the first ask stands.
std::map<std::u16string, bool>& BatchCardTypes() {
    // The map outlives the batch, so an answer stays in force until ForgetBatchCardTypes clears
    // it. It has no lock and belongs to the main thread.
    static std::map<std::u16string, bool> types;
    return types;
}

bool CardTypeKnown(const std::u16string& typeText) {
    // try_emplace reports whether this type is new, and the query runs just then. Twenty requests
    // with one card type cost one query, and a negative answer is remembered as well as a positive
    // one.
    const auto [at, added] = BatchCardTypes().try_emplace(typeText, false);
    if (added) at->second = QueryDeviceTypeConfig(kCheckDeviceType, typeText);
    return at->second;
}

// The line is written for each refused request, even when the answer came from the map. The caller
// still has to refuse the request.
bool CardTypeOf(const BatchedRequest& r, const std::u16string& serial) {
    if (CardTypeKnown(SerialTypeText(serial))) return true;
    WriteHandlerLog(TagOf(r), "操作数据库(TYPE_COMMONDEVICE_IDN)异常失败...");
    return false;
}

// What the connection's command recorded for the request, taken back before its "#110".
void TakeBack(const BatchedRequest& r) {
    switch (r.kind) {
        case BatchedKind::kStbRegistration:
            ForgetStbRegistration(r.n, r.message.wParam);
            return;
        case BatchedKind::kKt310Registration: {
            const int code = Kt310Code(r);
            // These three values are the copies PrepareBatchedRequest made before its card-type
            // check, so they are valid for a request refused there as well as for one whose
            // statements failed.
            KT310SessionInfo& s = g_kt310Connections.At(r.n).sessions;
            s.deviceId = r.deviceId;
            s.externId = r.externId;
            StoreSessionText(s.deviceType, r.deviceType);
            // The first code undoes a whole registration, found by the text that was posted; the
            // other codes undo the one attribute their code names.
            if (code == TYPE_DEVIDN_EXTERNLIST) {
                ForgetInstrumentRegistration(r.n, r.message.payload);
            } else {
                ForgetDeviceAttribute(r.n, code);
            }
            return;
        }
        case BatchedKind::kStbMac:
        case BatchedKind::kStbAlarm:
        case BatchedKind::kOfflineMark:
        case BatchedKind::kNone:
            return;
    }
}

// The answer of a request whose checks failed: nothing of it was sent.
bool Refused(BatchedRequest& r) {
    // The result is always false, which lets a check end with "return Refused(r)" or "known ||
    // Refused(r)" and so answer and stop in one expression.
    FinishBatchedRequest(r, RequestEnd::kRefused);
    return false;
}

// The line of a request whose database work failed.
std::string FailureLineOf(const BatchedRequest& r) {
    switch (r.kind) {
        case BatchedKind::kKt310Registration:
            return std::string("操作数据库(") + DeviceRequestTypeWord(Kt310Code(r)) + ")异常失败...";
        case BatchedKind::kStbAlarm:
            return "操作数据库(广电机顶盒(STB)设备报警信息)异常失败...";
        case BatchedKind::kOfflineMark:
            return "操作数据库(执行修改状态位为零命令)异常失败...";
        default:
            return "操作数据库异常失败...";
    }
}

}  // namespace

// Each message keeps its connection number in a different place: lParam for box registrations,
// wParam for KT310 requests, the upper part of lParam for alarms. The number is range-checked here
// because later steps index the connection tables with it unchecked.
BatchedKind BatchedKindOf(const platform::ThreadMessage& message) {
    switch (message.message) {
        case WM_ZOL_STB_REGISTRATION:
            return InRange(message.lParam, kStbCount) ? BatchedKind::kStbRegistration : BatchedKind::kNone;
        case WM_ZOL_STB_MAC_REGISTRATION:
            return InRange(message.lParam, kStbCount) ? BatchedKind::kStbMac : BatchedKind::kNone;
        case WM_ZOL_DEVICE_REQUEST: {
            // Read as signed, a negative code falls below the range instead of appearing as a huge
            // positive one.
            const std::int64_t code = static_cast<std::int64_t>(message.lParam);
            return code >= TYPE_DEVIDN_EXTERNLIST && code <= TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST &&
                           InRange(message.wParam, kKt310ConnectionCount)
                       ? BatchedKind::kKt310Registration
                       : BatchedKind::kNone;
        }
        case WM_ZOL_STB_ALARM:
            // The division drops the length and leaves the box number. A parameter smaller than
            // the factor gives 0, which InRange refuses.
            return InRange(message.lParam / kStbAlarmNumberFactor, kStbCount) ? BatchedKind::kStbAlarm
                                                                              : BatchedKind::kNone;
        case WM_ZOL_DEVICE_OFFLINE:
        // The answer depends on how many marks are waiting at the moment of the call, so the same
        // message can be classified differently a little later.
        case WM_ZOL_STB_OFFLINE:
            // Kept marks go first, on their own connection, as alone: not inside a batch that may
            // hold their rows.
            return KeptOfflineMarkCount() == 0 ? BatchedKind::kOfflineMark : BatchedKind::kNone;
        default:
            return BatchedKind::kNone;
    }
}

std::uint64_t BatchedConnectionOf(const platform::ThreadMessage& message) {
    switch (BatchedKindOf(message)) {
        case BatchedKind::kStbRegistration:
        case BatchedKind::kStbMac:
            return message.lParam;
        case BatchedKind::kStbAlarm:
            return message.lParam / kStbAlarmNumberFactor;
        case BatchedKind::kKt310Registration:
            // Bit 32 keeps the two families apart: box 5 gives 5, KT310 number 5 gives 4294967301.
            return (std::uint64_t{1} << 32) | message.wParam;
        case BatchedKind::kOfflineMark:
        case BatchedKind::kNone:
            break;
    }
    // Zero cannot collide with a connection, as their numbers start at 1.
    return 0;
}

bool TakeBatchedRequest(BatchedRequest& r) {
    // The kind is worked out afresh here, and the later steps go by this stored value.
    r.kind = BatchedKindOf(r.message);
    const platform::ThreadMessage& m = r.message;
    switch (r.kind) {
        case BatchedKind::kStbRegistration:
        case BatchedKind::kStbMac:
            r.n = static_cast<int>(m.lParam);
            break;
        case BatchedKind::kKt310Registration:
            r.n = static_cast<int>(m.wParam);
            break;
        case BatchedKind::kStbAlarm:
            // The box's number and the block's length share the one 64-bit parameter.
            r.n = static_cast<int>(m.lParam / kStbAlarmNumberFactor);
            break;
        case BatchedKind::kOfflineMark:
            // Posted after the connection's reset, with its serial: no connection to hold.
            return true;
        case BatchedKind::kNone:
            // Unlike a dropped request, this one is not marked finished, so the caller can tell
            // that it was never part of the batch.
            return false;
    }
    const bool kt310 = r.kind == BatchedKind::kKt310Registration;
    // The hold is given the connection's present generation and the one the message was posted
    // under. If the number has since passed to another device they differ, and current() is false.
    r.hold = std::make_unique<ConnectionHold>(
        kt310 ? g_kt310Connections.DbBusy(r.n) : g_stbConnections.DbBusy(r.n),
        kt310 ? g_kt310Connections.Generation(r.n) : g_stbConnections.Generation(r.n), m.generation);
    if (r.hold->current()) return true;
    WriteLog("ZolServer(主线程消息处理) 线程消息(%u)所属的连接(%d)已经断开,消息被丢弃...", m.message, r.n);
    r.hold.reset();
    // Marking it finished makes a later FinishBatchedRequest do nothing: no "#110" reaches the
    // device that now has this number, and nothing is taken back from its record.
    r.finished = true;
    return false;
}

bool PrepareBatchedRequest(BatchedRequest& r) {
    const char* tag = TagOf(r);
    switch (r.kind) {
        case BatchedKind::kStbRegistration: {
            RegistrationFields fields;
            // The order matters: the card type is looked up from the serial that
            // ReadRegistrationText has just filled in.
            if (!ReadRegistrationText(r.message.message, r.n, r.message.payload, tag, fields) ||
                !CardTypeOf(r, fields.first)) {
                return Refused(r);
            }
            const char* ip = g_stbConnections.PeerIp(r.n);
            // The address is read up to kPeerIpBytes at most, so a field without a terminator is
            // not overrun. The result starts as kFailed, so an entry that no statement reached
            // never counts as stored.
            r.registration = StbRegistrationEntry{
                fields.first, fields.second, fields.third,
                platform::GbkToUtf16Lossy(std::string(ip, strnlen(ip, kPeerIpBytes))), TxnResult::kFailed};
            return true;
        }
        case BatchedKind::kStbMac: {
            RegistrationFields fields;
            if (!ReadRegistrationText(r.message.message, r.n, r.message.payload, tag, fields))
                return Refused(r);
            // A MAC request borrows the registration entry: serial holds the box's serial and
            // remark holds the address. RunBatchedRequest reads them back the same way.
            r.registration.serial = fields.first;
            r.registration.remark = fields.second;
            return true;
        }
        case BatchedKind::kKt310Registration: {
            KT310SessionInfo& s = g_kt310Connections.At(r.n).sessions;
            // Copied before the first return, because TakeBack restores these values for each
            // KT310 code, not just for the one that checks a card type.
            r.deviceId = s.deviceId;
            r.externId = s.externId;
            r.deviceType = SessionText(s.deviceType);
            if (Kt310Code(r) != TYPE_DEVIDN_EXTERNLIST) return true;
            const std::u16string serial = platform::GbkToUtf16Lossy(SessionText(s.serialNumber));
            return CardTypeOf(r, serial) || Refused(r);
        }
        case BatchedKind::kStbAlarm: {
            const std::string& block = r.message.payload;
            // A block that begins with a zero byte is empty as C text, although its length is not
            // zero.
            if (block.empty() || block[0] == '\0') {
                WriteHandlerLog(tag, "线程接收到相关参数为空值异常失败...");
                return Refused(r);
            }
            // Alarms are kept for registered boxes only, and under the serial the box registered
            // with: a block may not write the rows of another box.
            const StbConnection& box = g_stbConnections.At(r.n);
            const std::string registered(box.serials, strnlen(box.serials, sizeof box.serials));
            const std::string named = StbAlarmSerial(block);
            if (box.flags[0].load() == 0 || registered.empty()) {
                WriteTaggedLog(tag,
                               "设备没有进行仪器类别和功能名称设置及注册,不能进行任何操作(网络连接号码:%d,"
                               "设备序列号:%s)...",
                               r.n, named.c_str());
                return Refused(r);
            }
            if (named != registered) {
                WriteTaggedLog(tag, "报警数据的设备序列号(%s)与注册的设备序列号(%s)不一致...", named.c_str(),
                               registered.c_str());
                return Refused(r);
            }
            r.alarm.block = block;
            return true;
        }
        case BatchedKind::kOfflineMark:
            if (!platform::GbkToUtf16Lossy(r.message.payload).empty()) return true;
            WriteHandlerLog(tag, "线程接收到相关参数为空值异常失败...");
            // Finished directly and not through Refused: FinishBatchedRequest would keep the mark
            // for a later write, and a mark without a serial names no device to write.
            r.finished = true;
            return false;
        case BatchedKind::kNone:
            break;
    }
    return false;
}

TxnResult RunBatchedRequest(BatchedRequest& r) {
    switch (r.kind) {
        case BatchedKind::kStbRegistration: {
            const StbRegistrationEntry& e = r.registration;
            return RegisterStbSerialNumber(e.serial, e.remark, e.softwareVersion, e.ip);
        }
        case BatchedKind::kStbMac:
            // A MAC address for a box without a row stores nothing, and that is no failure.
            return RegisterStbMacAddress(r.registration.serial, r.registration.remark) == TxnResult::kFailed
                       ? TxnResult::kFailed
                       : TxnResult::kDone;
        case BatchedKind::kKt310Registration:
            // Stricter than the MAC and offline arms: there, anything but kFailed counts as done,
            // while here anything but kDone is a failure.
            return ExecuteDeviceRequest(Kt310Code(r), r.n) == TxnResult::kDone ? TxnResult::kDone
                                                                               : TxnResult::kFailed;
        case BatchedKind::kStbAlarm:
            return StoreStbAlarmData(r.alarm.block);
        case BatchedKind::kOfflineMark:
            // On the batch's own connection: its transaction may hold the device's row.
            return SetDeviceOfflineOn(g_dbZol, ReconnectZolDb,
                                      platform::GbkToUtf16Lossy(r.message.payload)) == TxnResult::kFailed
                       ? TxnResult::kFailed
                       : TxnResult::kDone;
        case BatchedKind::kNone:
            break;
    }
    return TxnResult::kFailed;
}

bool RunsWithMany(const BatchedRequest& r) {
    return r.kind == BatchedKind::kStbRegistration || r.kind == BatchedKind::kStbAlarm;
}

// `from` must lie inside the group, and the kind of that first request decides for all. The
// entries are pointers into the requests, so results land where ResultOfMany reads them. Positions
// shift by `from`: with five requests and from = 2, entry 0 is group[2].
ManyRowsOutcome RunBatchedRequests(const std::vector<BatchedRequest*>& group, std::size_t from) {
    if (group[from]->kind == BatchedKind::kStbAlarm) {
        std::vector<StbAlarmEntry*> entries;
        for (std::size_t i = from; i < group.size(); ++i) entries.push_back(&group[i]->alarm);
        return StoreStbAlarmBlocks(entries);
    }
    std::vector<StbRegistrationEntry*> entries;
    for (std::size_t i = from; i < group.size(); ++i) entries.push_back(&group[i]->registration);
    return RegisterStbSerialNumbers(entries);
}

// Meaningful just for the kinds RunsWithMany accepts, after RunBatchedRequests has taken the
// request.
TxnResult ResultOfMany(const BatchedRequest& r) {
    return r.kind == BatchedKind::kStbAlarm ? r.alarm.result : r.registration.result;
}

bool WritesToStb(const BatchedRequest& r) { return r.kind == BatchedKind::kStbAlarm; }

void FinishBatchedRequest(BatchedRequest& r, RequestEnd end) {
    // The first ending wins: a request refused during its checks is not answered again when the
    // batch closes.
    if (r.finished) return;
    r.finished = true;
    // An answer that goes out before the batch's end may be followed by a change of the card types
    // (an operator adds the one refused) and a request sent after it: that request reads them again,
    // as it would after its batch.
    if (end != RequestEnd::kStored) ForgetBatchCardTypes();
    const char* tag = TagOf(r);
    // A whole transaction's requests fail alike: their lines are counted, not repeated.
    if (end == RequestEnd::kFailed) WriteHandlerLog(tag, FailureLineOf(r).c_str());
    if (end == RequestEnd::kTransactionFailed) WriteHandlerFailureLog(tag, FailureLineOf(r).c_str());
    if (r.kind == BatchedKind::kOfflineMark) {
        // A mark the database did not take is kept and written once it answers again.
        if (end != RequestEnd::kStored) KeepOfflineMark(r.message.payload);
        r.message.inFlight.Release();
        return;
    }
    // Done even when the connection has ended and no answer can be sent.
    if (end != RequestEnd::kStored) TakeBack(r);
    // The busy flag, held since the request was taken, keeps the connection's socket and tables
    // its own until the answer is out, as for a request served alone.
    if (r.hold != nullptr && r.hold->current()) SendConfirm(PeerOf(r), tag, end == RequestEnd::kStored);
    r.hold.reset();
    r.message.inFlight.Release();
}

void ForgetBatchCardTypes() { BatchCardTypes().clear(); }
