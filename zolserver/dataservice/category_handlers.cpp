// The dispatcher's handlers of the category and set-top-box registration messages.
#include <cstring>

#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "core/main_thread.h"
#include "core/text_helpers.h"
#include "dataservice/device_list_rows.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/handler_answers.h"
#include "dataservice/stb_registration.h"
#include "platform/codepage.h"
#include "protocol/registration_commands.h"

namespace {

std::u16string Trimmed(const std::u16string& text) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

void RunCategoryOrStbRegistrationHandler(std::uint32_t message, std::uint64_t wParam, int connection,
                                         const std::string& text) {
    const bool kt310 = message == WM_ZOL_SET_DEVICE_CATEGORY;
    const AnswerPeer peer = kt310 ? AnswerPeer::Kt310(connection) : AnswerPeer::Stb(connection);
    const char* tag = message == WM_ZOL_SET_DEVICE_CATEGORY ? "KT310(RX9等)设置仪器类别及功能名称"
                      : message == WM_ZOL_SET_STB_CATEGORY ? "广电机顶盒(STB)设置仪器类别及功能名称"
                      : message == WM_ZOL_STB_REGISTRATION ? "广电机顶盒(STB)设置仪器注册信息"
                                                           : "广电机顶盒(STB)STB的MAC地址注册";
    // A "#110" takes back what the command recorded: the classification, or a first registration.
    auto refuse = [&] {
        if (kt310) ForgetInstrumentCategory(connection);
        if (message == WM_ZOL_STB_REGISTRATION) ForgetStbRegistration(connection, wParam);
        SendConfirm(peer, tag, false);
    };
    if (text.empty()) {
        WriteHandlerLog(tag, "线程接收到相关参数为空值异常失败...");
        refuse();
        return;
    }
    // Device text that is no GBK is refused, as everywhere else it would reach the database:
    // stored, it would no longer be what the device sent.
    std::u16string request;
    if (!platform::GbkToUtf16(text, request)) {
        WriteHandlerLog(tag, "线程解析相关参数异常失败...");
        refuse();
        return;
    }
    std::u16string first, second, third;
    if (message == WM_ZOL_STB_MAC_REGISTRATION) {
        const char(&serial)[20] = g_stbConnections.At(connection).serials;
        // A box whose serial was cleared meanwhile reaches the transaction, which refuses the
        // empty serial number with its own line.
        first = Trimmed(platform::GbkToUtf16Lossy(std::string(serial, strnlen(serial, sizeof serial))));
        second = Trimmed(request);
    } else {
        first = Trimmed(message == WM_ZOL_STB_REGISTRATION ? GetSerialField(request) : GetCodeField(request));
        second = Trimmed(GetSecondCommaField(request));
        third = Trimmed(GetThirdCommaField(request));
    }
    if (first == u"-1" || second == u"-1" || third == u"-1") {
        WriteHandlerLog(tag, "线程解析相关参数异常失败...");
        refuse();
        return;
    }
    TxnResult done = TxnResult::kFailed;
    if (message == WM_ZOL_STB_REGISTRATION) {
        if (!QueryDeviceTypeConfig(kCheckDeviceType, SerialTypeText(first))) {
            WriteHandlerLog(tag, "操作数据库(TYPE_COMMONDEVICE_IDN)异常失败...");
            refuse();
            return;
        }
        const char* ip = g_stbConnections.PeerIp(connection);
        done = RegisterStbSerialNumber(first, second, third,
                                       platform::GbkToUtf16Lossy(std::string(ip, strnlen(ip, kPeerIpBytes))));
    } else if (message == WM_ZOL_STB_MAC_REGISTRATION) {
        done = RegisterStbMacAddress(first, second);
    } else {
        done = StoreInstrumentCategory(first, second, third);
    }
    // A MAC address for a box without a row stores nothing, and that is no failure.
    if (done != TxnResult::kFailed) {
        SendConfirm(peer, tag, true);
        return;
    }
    WriteHandlerLog(tag, "操作数据库异常失败...");
    refuse();
}
