/*
 * Passes the handlers' answers to SendAnswer together with the log line their kind selects for a
 * failed send, and turns tagged UTF-8 messages into GBK log lines.
 */
#include "dataservice/handler_answers.h"

#include <string>

#include "connections/block_framing.h"
#include "core/log.h"
#include "platform/codepage.h"

namespace {

// Each text keeps one %d for the error code, so the line of a new kind needs that placeholder too.
const char* FailureText(AnswerKind kind) {
    switch (kind) {
        case AnswerKind::kConfirm:
            return "发送返回正确信息失败,网络异常错误代码(%d)...";
        case AnswerKind::kError:
            return "发送返回错误信息失败,网络异常错误代码(%d)...";
        case AnswerKind::kData:
            return "发送返回正确数据失败,网络异常错误代码(%d)...";
        case AnswerKind::kEmptyData:
            return "发送返回空值数据失败,网络异常错误代码(%d)...";
        case AnswerKind::kText:
            return "发送返回数据信息失败,网络异常错误代码(%d)...";
    }
    // Reached only by a value outside the enumerators, which the switch covers without a default.
    return "";
}

}  // namespace

void SendHandlerAnswer(const AnswerPeer& to, const char* tag, std::string_view answer, AnswerKind kind) {
    SendAnswer(to, answer, AnswerLog{tag, FailureText(kind)});
}

void SendConfirm(const AnswerPeer& to, const char* tag, bool success) {
    if (success) {
        SendHandlerAnswer(to, tag, std::string_view(kReplyOne, kReplyOneLength), AnswerKind::kConfirm);
    } else {
        // The kind picks only the failure line; the bytes sent are chosen here.
        SendHandlerAnswer(to, tag, std::string_view(kReplyZero, kReplyZeroLength), AnswerKind::kError);
    }
}

void WriteHandlerLog(const char* tag, const char* message) {
    WriteLogGbk(platform::Utf8ToGbkLossy(std::string("ZolServer(") + tag + ") " + message));
}

bool WriteHandlerFailureLog(const char* tag, const char* message) {
    return WriteFailureLogGbk(platform::Utf8ToGbkLossy(std::string("ZolServer(") + tag + ") " + message));
}
