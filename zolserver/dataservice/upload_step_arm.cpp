#include "dataservice/upload_step_arm.h"

#include <string>

#include "connections/upload_steps.h"
#include "dataservice/device_request_service.h"
#include "dataservice/handler_answers.h"
#include "dataservice/upload_dumps.h"
#include "dataservice/upload_stop.h"

void RunUploadStep(int n, const platform::ThreadMessage& message, int code, const char* tag,
                   const UploadStepKind& kind) {
    UploadStepTicket ticket;
    if (!DecodeUploadStepTicket(message.payload, ticket)) {
        // Only the receive thread posts the steps; anything else names no upload.
        WriteHandlerLog(tag, "收到不属于任何历史记录上传的数据库操作请求,请求被丢弃...");
        return;
    }
    if (code == kind.removalCode) {
        const bool removed = kind.removeWhole(n);
        if (!removed) {
            const std::string line =
                std::string("操作数据库(") + DeviceRequestTypeWord(code) + ")异常失败...";
            WriteHandlerFailureLog(tag, line.c_str());
        }
        ReportUploadStep(n, ticket, removed ? UploadStepOutcome::kStored : UploadStepOutcome::kFailed);
        return;
    }
    if (!UploadStepRuns(n, ticket)) {
        ReportUploadStep(n, ticket, UploadStepOutcome::kSkipped);
        return;
    }
    if (code == kind.firstCode && UploadsStopped()) {
        // A stop lets the uploads in flight end; one that has stored nothing yet begins no more.
        WriteHandlerLog(tag, "服务器正在停止,不再保存新的历史记录上传...");
        MarkUploadFailed(n, ticket);
        SendConfirm(AnswerPeer::Kt310(n), tag, false);
        ReportUploadStep(n, ticket, UploadStepOutcome::kFailed);
        return;
    }
    if (kind.store(n, code)) {
        if (code == kind.confirmingCode) SendConfirm(AnswerPeer::Kt310(n), tag, true);
        // Its last step stored it: a stop now has nothing of it to wait for.
        if (code == kind.confirmingCode || kind.confirmingCode == 0) MarkUploadEnded(n, ticket);
        ReportUploadStep(n, ticket, UploadStepOutcome::kStored);
        return;
    }
    const std::string line = std::string("操作数据库(") + DeviceRequestTypeWord(code) + ")异常失败...";
    // A failure that repeats across uploads (a database that refuses every write) is counted; the
    // values of its first time show what it could not store.
    if (WriteHandlerFailureLog(tag, line.c_str()) && kind.dump != nullptr) {
        const UploadDumpBound bound(tag);
        kind.dump(n, code);
    }
    // Nothing of a failed upload stays: a retry of the same file is then stored, not a duplicate.
    if (!kind.removeWhole(n)) WriteHandlerFailureLog(tag, "删除上传失败的历史记录数据异常失败...");
    MarkUploadFailed(n, ticket);
    SendConfirm(AnswerPeer::Kt310(n), tag, false);
    ReportUploadStep(n, ticket, UploadStepOutcome::kFailed);
}
