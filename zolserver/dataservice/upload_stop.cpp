#include "dataservice/upload_stop.h"

#include <atomic>
#include <vector>

#include "connections/upload_steps.h"
#include "core/database.h"
#include "core/log.h"
#include "core/run_identity.h"
#include "dataservice/handler_answers.h"
#include "dataservice/kept_upload_removals.h"
#include "dataservice/mounted_device_records.h"
#include "dataservice/open_uploads.h"

namespace {

std::atomic<bool> g_stopped{false};

constexpr const char* kTag = "服务器停止时处理历史记录上传";

}  // namespace

void StopUploads() { g_stopped.store(true); }

bool UploadsStopped() { return g_stopped.load(); }

void FinishUploadsAtStop() {
    // No step of theirs runs any more: the device hears its one answer from here.
    const std::vector<int> cut = FailUploadsInFlight();
    for (int n : cut) SendConfirm(AnswerPeer::Kt310(n), kTag, false);
    if (!cut.empty())
        WriteTaggedLog(kTag, "%zu个历史记录上传未能在服务器停止前完成,已回复失败信息...", cut.size());
    // Nothing is written by a run that does not hold its database now: what its uploads left
    // stays under their marks, and the devices as they are, for the next start.
    if (MySqlServerAway() || RunLockLost()) return;
    RunKeptUploadRemovals();
    SettleOpenUploadsAtStop();
    if (SetAllDevicesOffline() == TxnResult::kFailed)
        WriteTaggedLog(kTag, "服务器停止时清空数据库设备在线标志位异常失败...");
}
