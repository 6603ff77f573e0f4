// The dispatcher's handlers of the KT310 registration requests (codes 7 to 15).
#include <cstring>

#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "dataservice/device_list_rows.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/handler_answers.h"
#include "platform/codepage.h"
#include "protocol/registration_commands.h"

namespace {

// The position is the request code minus TYPE_DEVIDN_EXTERNLIST, so the nine tags must stay in
// code order.
constexpr const char* kHandlerTags[] = {
    "KT310序列号注册",         "KT310系统MAC地址注册",    "KT310HFCWIFIMAC地址注册",
    "KT310HFCCMMAC地址注册",   "KT310软件版本号信息注册", "KT310硬件版本号信息注册",
    "KT310固件版本号信息注册", "KT310选件状态信息注册",   "KT310校准验证日期信息注册",
};

// Takes back what the command recorded, then answers "#110".
void Refuse(int n, int code, const std::string& payload, const char* tag) {
    // The serial number command is undone from its payload, the other commands by their code.
    if (code == TYPE_DEVIDN_EXTERNLIST) {
        ForgetInstrumentRegistration(n, payload);
    } else {
        ForgetDeviceAttribute(n, code);
    }
    SendConfirm(AnswerPeer::Kt310(n), tag, false);
}

}  // namespace

// The code must be one of the nine that have a tag, as it is used as an index unchecked. Every
// failure leaves through Refuse, so nothing recorded remains once the device is told no.
void RunDeviceRegistrationHandler(int n, int code, const std::string& payload) {
    const char* tag = kHandlerTags[code - TYPE_DEVIDN_EXTERNLIST];
    if (code == TYPE_DEVIDN_EXTERNLIST) {
        const char(&serialNumber)[20] = g_kt310Connections.At(n).sessions.serialNumber;
        // strnlen stops at the field's end, since a serial number of 20 characters has no
        // terminating NUL.
        const std::u16string serial =
            platform::GbkToUtf16Lossy(std::string(serialNumber, strnlen(serialNumber, sizeof serialNumber)));
        // The type configuration must be found before the serial number is stored.
        if (!QueryDeviceTypeConfig(kCheckDeviceType, SerialTypeText(serial))) {
            WriteHandlerLog(tag, "操作数据库(TYPE_COMMONDEVICE_IDN)异常失败...");
            Refuse(n, code, payload, tag);
            return;
        }
    }
    if (ExecuteDeviceRequest(code, n) == TxnResult::kDone) {
        SendConfirm(AnswerPeer::Kt310(n), tag, true);
        return;
    }
    WriteHandlerLog(tag, (std::string("操作数据库(") + DeviceRequestTypeWord(code) + ")异常失败...").c_str());
    Refuse(n, code, payload, tag);
}
