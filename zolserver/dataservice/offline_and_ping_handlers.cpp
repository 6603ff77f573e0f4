// The dispatcher's handlers of the offline marks and of the ping result.
#include <cstdio>
#include <cstring>

#include "dataservice/dispatcher_handlers.h"
#include "dataservice/handler_answers.h"
#include "dataservice/kept_offline_marks.h"
#include "dataservice/mounted_device_records.h"
#include "platform/codepage.h"

// The offline messages are posted after the connection's reset and carry its serial: they read no
// connection table and answer on no socket, and their number may already be the next connection's.
// So they take no busy flag, which would only hold up, or be cleared under, that connection.
void RunOfflineHandler(const char* tag, const std::string& serial) {
    const std::u16string text = platform::GbkToUtf16Lossy(serial);
    if (text.empty()) {
        WriteHandlerLog(tag, "线程接收到相关参数为空值异常失败...");
        return;
    }
    // A mark the database does not take is kept and written once it answers again.
    if (MarkDeviceOffline(serial) == TxnResult::kFailed)
        WriteHandlerLog(tag, "操作数据库(执行修改状态位为零命令)异常失败...");
}

void RunAllDevicesOfflineHandler() {
    if (SetAllDevicesOffline() == TxnResult::kFailed) {
        WriteHandlerLog("远程连接便携设备离线修改状态位为零(全部设备)",
                        "操作数据库(执行修改状态位为零命令)异常失败...");
    }
}

void RunPingResultHandler(const std::string& text, std::uint64_t client) {
    char line[1024];
    std::snprintf(line, sizeof line, "%s", text.c_str());
    SendHandlerAnswer(AnswerPeer::WebClient(static_cast<int>(client)), "KT150发送命令",
                      std::string_view(line, std::strlen(line)), AnswerKind::kText);
}
