// The dispatcher's handler of a set-top box's alarm block.
#include <cstring>

#include "connections/connection_tables.h"
#include "core/log.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/handler_answers.h"
#include "dataservice/stb_alarm_storage.h"

namespace {

constexpr const char* kTag = "广电机顶盒(STB)设备报警";

}  // namespace

void RunStbAlarmHandler(int b, const std::string& block) {
    const AnswerPeer peer = AnswerPeer::Stb(b);
    if (block.empty() || block[0] == '\0') {
        WriteHandlerLog(kTag, "线程接收到相关参数为空值异常失败...");
        SendConfirm(peer, kTag, false);
        return;
    }
    // Alarms are kept for registered boxes only, and under the serial the box registered with:
    // a block may not write the rows of another box.
    const StbConnection& box = g_stbConnections.At(b);
    const std::string registered(box.serials, strnlen(box.serials, sizeof box.serials));
    const std::string named = StbAlarmSerial(block);
    if (box.flags[0].load() == 0 || registered.empty()) {
        WriteTaggedLog(
            kTag,
            "设备没有进行仪器类别和功能名称设置及注册,不能进行任何操作(网络连接号码:%d,设备序列号:%s)...", b,
            named.c_str());
        SendConfirm(peer, kTag, false);
        return;
    }
    if (named != registered) {
        WriteTaggedLog(kTag, "报警数据的设备序列号(%s)与注册的设备序列号(%s)不一致...", named.c_str(),
                       registered.c_str());
        SendConfirm(peer, kTag, false);
        return;
    }
    if (StoreStbAlarmData(block) == TxnResult::kDone) {
        SendConfirm(peer, kTag, true);
        return;
    }
    WriteHandlerLog(kTag, "操作数据库(广电机顶盒(STB)设备报警信息)异常失败...");
    SendConfirm(peer, kTag, false);
}
