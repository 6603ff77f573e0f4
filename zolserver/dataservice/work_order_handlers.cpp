// The dispatcher's handlers of the user check, the work orders (22 to 26) and the autotest
// projects and upload admissions (27 to 30). The work-order and project requests serve only the
// user whose check succeeded on the connection; a follow-up that moves a status runs only after
// its data went out whole.
#include <cstdio>
#include <string>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "core/text_helpers.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/download_blocks.h"
#include "dataservice/handler_answers.h"
#include "dataservice/sync_ids.h"
#include "platform/codepage.h"

namespace {

// Builds the part every failure line shares; the tail carries the reason, and callers number it
// "(1)" or "(2)" to tell a failed request from a failed follow-up.
std::string Failed(int code, const char* tail = "异常失败...") {
    return std::string("操作数据库(") + DeviceRequestTypeWord(code) + ")" + tail;
}

// The user id for a log line: at most 19 bytes of its system code page form, as UTF-8.
std::string LoggedUser(int n) {
    // The limit counts GBK bytes, where a Chinese character takes two against three in UTF-8, so
    // the cut is made in that form and the rest turned back.
    const std::string gbk = platform::Utf8ToGbkLossy(SyncUserId(n));
    return platform::GbkToUtf8Lossy(platform::CutGbk(gbk, kSyncIdBytes));
}

void SendZero(int n, const char* tag, const char* failure) {
    SendAnswer(AnswerPeer::Kt310(n), std::string_view(kReplyZero, kReplyZeroLength), AnswerLog{tag, failure});
}

// A success stores the id that ServesCheckedUser compares later. It is stored before the
// confirmation goes out, so a request that comes right behind the answer already finds it.
void CheckUser(int n) {
    const char* tag = "KT310(RX9等)获取判断同步数据用户是否存在并启用上传";
    Kt310Connection& c = g_kt310Connections.At(n);
    if (ExecuteDeviceRequest(TYPE_AUTOTEST_SCHEDULEUSER, n) == TxnResult::kDone) {
        c.checkedUserIds = SyncUserId(n);
        SendConfirm(AnswerPeer::Kt310(n), tag, true);
        return;
    }
    // A failed check also withdraws an earlier success: ServesCheckedUser refuses an empty stored
    // id, so the connection is served nothing more until a check succeeds again.
    c.checkedUserIds.clear();
    char line[640];
    std::snprintf(
        line, sizeof line,
        "操作数据库(TYPE_AUTOTEST_SCHEDULEUSER)异常失败("
        "数据库操作异常或者根据查询条件在数据库中查询到的数据集内容为空值("
        "用户名称ID(%s)不存在或者存在但未启用)),请确认查询条件是否正确或者数据库表中查询内容是否存在!!!!!!",
        LoggedUser(n).c_str());
    WriteHandlerLog(tag, line);
    SendConfirm(AnswerPeer::Kt310(n), tag, false);
}

// The status request that follows a work-order list or a work order of the same kind.
constexpr int kFollowUpStep = TYPE_AUTOTEST_WRKUSERSTATUS_KT310 - TYPE_AUTOTEST_SCHEDULELIST_KT310;
// One offset serves four codes: 23 and 24 lead to 33 and 34, 25 and 26 to 35 and 36, ten higher
// each. Renumbering one of them alone stops the build here instead of running a wrong request as
// the follow-up.
static_assert(TYPE_AUTOTEST_WRKUSERSTATUS_RX9 - TYPE_AUTOTEST_SCHEDULELIST_RX9 == kFollowUpStep &&
              TYPE_AUTOTEST_SCHEDULESTATUS_KT310 - TYPE_AUTOTEST_SCHEDULE_KT310 == kFollowUpStep &&
              TYPE_AUTOTEST_SCHEDULESTATUS_RX9 - TYPE_AUTOTEST_SCHEDULE_RX9 == kFollowUpStep);

// A data answer whose follow-up request runs once it went out whole.
void SendWithFollowUp(int n, int code, const char* tag, std::string_view payload) {
    // Without a whole block the follow-up is skipped, so the assignment keeps its status and the
    // instrument can ask for the same data again.
    if (!SendDataBlock(n, tag, payload)) return;
    if (ExecuteDeviceRequest(code + kFollowUpStep, n) == TxnResult::kDone) return;
    WriteHandlerLog(tag, Failed(code + kFollowUpStep,
                                code <= TYPE_AUTOTEST_SCHEDULELIST_RX9 ? "异常失败..." : "异常失败(2)...")
                             .c_str());
    SendZero(n, tag, "发送返回错误信息失败(2),网络异常错误代码(%d)...");
}

// Three outcomes: the zero reply for a refusal or failure, an empty data answer when the request
// ran but left nothing to send, and otherwise the data with its follow-up.
void WorkOrders(int n, int code) {
    // The comparison holds because RunWorkOrderHandler has already taken out the user check (22):
    // 23 and 24 are lists, 25 and 26 single work orders.
    const bool list = code <= TYPE_AUTOTEST_SCHEDULELIST_RX9;
    const bool rx9 = code == TYPE_AUTOTEST_SCHEDULELIST_RX9 || code == TYPE_AUTOTEST_SCHEDULE_RX9;
    const char* tag = list ? (rx9 ? "RX9工单ID和名称列表上传" : "KT310工单ID和名称列表上传")
                           : (rx9 ? "RX9测试工单数据上传" : "KT310测试工单数据上传");
    Kt310Connection& c = g_kt310Connections.At(n);
    // The user check stands first, so a refused user's request never reaches the database.
    if (!ServesCheckedUser(n, tag) || ExecuteDeviceRequest(code, n) != TxnResult::kDone) {
        const std::string tail =
            "异常失败(数据库操作异常或者用户名(" + LoggedUser(n) + ")不存在),请检查确认后重新操作...";
        const std::string line = list ? Failed(code, tail.c_str()) : Failed(code, "异常失败(1)...");
        WriteHandlerLog(tag, line.c_str());
        SendZero(n, tag, "发送返回错误信息失败(1),网络异常错误代码(%d)...");
        // Swapping with an empty buffer gives the memory back at once, where clear() may keep the
        // capacity for as long as the connection's record lives.
        RecordBytes().swap(c.workOrderRecords.rows);
        return;
    }
    if (list) {
        const std::string& text = c.workOrderListTexts;
        if (text.empty()) {
            SendEmptyDataAnswer(n, tag);
        } else {
            // The list is kept as UTF-8 and sent as GBK; the converted temporary lives until the
            // call returns, so the view into it stays valid during the send.
            SendWithFollowUp(n, code, tag, platform::Utf8ToGbkLossy(text));
        }
        return;
    }
    // The request can end well and still leave this at 0: the user has no assignment in status 2
    // or 3, or the work order has no row.
    if (c.workOrderReady == 0) {
        SendEmptyDataAnswer(n, tag);
    } else {
        SendWithFollowUp(n, code, tag, WorkOrderPayload(c.workOrderRecords));
    }
    RecordBytes().swap(c.workOrderRecords.rows);
}

void ReleaseProjectRows(Kt310Connection& c) {
    RecordBytes().swap(c.kt310ProjectRecords.limitLines);
    RecordBytes().swap(c.kt310ProjectRecords.channels);
    RecordBytes().swap(c.kt310ProjectRecords.items);
    RecordBytes().swap(c.rx9ProjectRecords.items);
}

void Project(int n, int code) {
    const bool rx9 = code == TYPE_AUTOTEST_PROJECT_RX9;
    const char* tag = rx9 ? "RX9测试工程数据上传" : "KT310测试工程数据上传";
    Kt310Connection& c = g_kt310Connections.At(n);
    if (!ServesCheckedUser(n, tag) || ExecuteDeviceRequest(code, n) != TxnResult::kDone) {
        WriteHandlerLog(tag, Failed(code).c_str());
        SendConfirm(AnswerPeer::Kt310(n), tag, false);
    } else if (c.projectReady == 0) {
        SendEmptyDataAnswer(n, tag);
    } else {
        SendDataBlock(
            n, tag,
            rx9 ? Rx9ProjectPayload(c.rx9ProjectRecords) : Kt310ProjectPayload(c.kt310ProjectRecords));
    }
    // Runs on each path and after the send, because the payload is built from these rows.
    ReleaseProjectRows(c);
}

void AdmitUpload(int n, int code) {
    const bool rx9 = code == TYPE_AUTOTEST_DATA_RX9;
    const char* tag = rx9 ? "RX9自动测试历史记录" : "KT310自动测试历史记录";
    Kt310Connection& c = g_kt310Connections.At(n);
    // Each kind has its own flag, so admitting or refusing a KT310 upload leaves an RX9 admission
    // as it was, and the reverse.
    platform::AtomicCell<std::uint8_t>& pending = rx9 ? c.rx9PushPending : c.csvPushPending;
    if (ServesCheckedUser(n, tag) && ExecuteDeviceRequest(code, n) == TxnResult::kDone) {
        // Set before the answer: the instrument starts its upload once it has read "#111".
        pending.store(1);
        SendConfirm(AnswerPeer::Kt310(n), tag, true);
        return;
    }
    // A refusal takes back an earlier admission of the same kind.
    pending.store(0);
    std::string workOrder;
    std::string project;
    platform::GbkToUtf8(c.workOrderIds.str(), workOrder);
    platform::GbkToUtf8(c.projectIds.str(), project);
    const int w = static_cast<int>(DecimalValueOf(workOrder));
    const int p = static_cast<int>(DecimalValueOf(project));
    char line[512];
    std::snprintf(
        line, sizeof line,
        "操作数据库(%s)异常失败(数据库操作异常、工单工程(工单ID:%d,工程ID:%d)关联问题、工单(工单ID:%d)"
        "在数据库表中不存在或者工单状态为关闭(6或7)状态),请检查确认后重新操作...",
        DeviceRequestTypeWord(code), w, p, w);
    WriteHandlerLog(tag, line);
    SendConfirm(AnswerPeer::Kt310(n), tag, false);
}

}  // namespace

// Compares the id stored by CheckUser with the connection's present one, so a changed user id
// needs a new check. An empty stored id is refused first, since it would otherwise equal an empty
// present id.
bool ServesCheckedUser(int n, const char* tag) {
    const Kt310Connection& c = g_kt310Connections.At(n);
    if (!c.checkedUserIds.empty() && c.checkedUserIds.str() == SyncUserId(n)) return true;
    char line[256];
    std::snprintf(line, sizeof line,
                  "(网络连接号码:%d)用户ID(%s)没有在本连接通过同步数据用户核查,拒绝操作...", n,
                  LoggedUser(n).c_str());
    WriteHandlerLog(tag, line);
    return false;
}

void RunWorkOrderHandler(int n, int code) {
    if (code == TYPE_AUTOTEST_SCHEDULEUSER) {
        CheckUser(n);
    } else {
        WorkOrders(n, code);
    }
}

// Every code that is not a project is taken as an upload admission, so only 27 to 30 may be passed
// in.
void RunProjectHandler(int n, int code) {
    if (code == TYPE_AUTOTEST_PROJECT_KT310 || code == TYPE_AUTOTEST_PROJECT_RX9) {
        Project(n, code);
    } else {
        AdmitUpload(n, code);
    }
}
