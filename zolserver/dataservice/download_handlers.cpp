// The dispatcher's handlers of the download requests: firmware, channel tables and the C-CMTS
// timing (16 to 21, 62). Each runs its request and answers the connection once: the data block,
// "#111" when there is nothing to send, "#110" when the request failed.
#include <string>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/download_blocks.h"
#include "dataservice/handler_answers.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kEmptySetLine =
    "根据查询条件在数据库中查询到的数据集内容为空值,请确认查询条件是否正确或者数据库表中查询内容是否存在!!!!!"
    "!";

// The tag names the request in the log lines. The default serves request 62, so a new request code
// needs its own case or it is logged under that name.
const char* TagOf(int code) {
    switch (code) {
        case TYPE_DEVSYSTEMVERSION_FIRMWARE:
            return "KT310升级包版本号上传";
        case TYPE_DEVSYSTEMUPGRADEPATH_FIRMWARE:
            return "KT310升级包下载路径上传";
        case TYPE_CHANPLAN_NORMAL:
            return "KT310标准频道表模版上传";
        case TYPE_CHANDATA_NORMAL:
            return "KT310标准频道表数据上传";
        case TYPE_CHANPLAN_USER:
            return "KT310用户频道表模版上传";
        case TYPE_CHANDATA_USER:
            return "KT310用户频道表数据上传";
        default:
            return "C-CMTS获取历史记录发送间隔时间和报警延时发送时间";
    }
}

// Separates the two forms of answer: a pointer for the requests that leave text, nullptr for the
// channel tables, which RunDownloadHandler sends as a binary block.
const TableText<char>* AnswerText(Kt310Connection& c, int code) {
    switch (code) {
        case TYPE_DEVSYSTEMVERSION_FIRMWARE:
            return &c.replyTexts;
        case TYPE_DEVSYSTEMUPGRADEPATH_FIRMWARE:
            return &c.upgradePaths;
        case TYPE_CHANPLAN_NORMAL:
            return &c.templateTableNames;
        case TYPE_CHANPLAN_USER:
            return &c.userTableNames;
        case TYPE_CMHISTORY_GETTIMESPAN:
            return &c.ccmtsTimingTexts;
        default:
            return nullptr;
    }
}

}  // namespace

void SendEmptyDataAnswer(int n, const char* tag) {
    WriteHandlerLog(tag, kEmptySetLine);
    SendHandlerAnswer(AnswerPeer::Kt310(n), tag, std::string_view(kReplyOne, kReplyOneLength),
                      AnswerKind::kEmptyData);
}

// The payload may contain zero bytes, so it travels as a view with a length. The result of
// SendAnswer is passed on to the caller.
bool SendDataBlock(int n, const char* tag, std::string_view payload) {
    const std::string block = BuildBlock(payload);
    return SendAnswer(AnswerPeer::Kt310(n), block,
                      AnswerLog{tag, "发送返回正确数据失败,网络异常错误代码(%d)..."});
}

// An empty text is how a request reports that nothing matched. The texts stay UTF-8 in the
// connection's record and become GBK only here, just before sending.
void SendTextAnswer(int n, const char* tag, const std::string& utf8) {
    if (utf8.empty()) {
        SendEmptyDataAnswer(n, tag);
        return;
    }
    SendDataBlock(n, tag, platform::Utf8ToGbkLossy(utf8));
}

void RunDownloadHandler(int n, int code) {
    const char* tag = TagOf(code);
    Kt310Connection& c = g_kt310Connections.At(n);
    // The result is judged before the stored answer is looked at: a request can fail before it has
    // cleared its text, and the text of an earlier request must not go out then. kNotFound, the
    // result for an unknown code, also counts as a failure.
    if (ExecuteDeviceRequest(code, n) != TxnResult::kDone) {
        WriteHandlerLog(tag,
                        (std::string("操作数据库(") + DeviceRequestTypeWord(code) + ")异常失败...").c_str());
        SendConfirm(AnswerPeer::Kt310(n), tag, false);
        return;
    }
    if (const TableText<char>* text = AnswerText(c, code)) {
        SendTextAnswer(n, tag, *text);
        return;
    }
    const bool user = code == TYPE_CHANDATA_USER;
    ChannelTableReply& reply = user ? c.userTableReplies : c.templateTableReplies;
    // The ready flag tells a missing table from one without channels. The latter is sent as a
    // block with no rows.
    if ((user ? c.userTableReady : c.templateTableReady) == 0) {
        SendEmptyDataAnswer(n, tag);
    } else {
        SendDataBlock(n, tag, ChannelTablePayload(reply));
    }
    // Swapping with a temporary gives the row memory back, while clear() would keep the capacity
    // in the connection's record.
    RecordBytes().swap(reply.rows);
}
