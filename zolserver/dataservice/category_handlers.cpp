// The dispatcher's handlers of the category messages, and the texts of the category and
// set-top-box registration messages.
#include <cstring>

#include "connections/connection_tables.h"
#include "core/main_thread.h"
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

bool ReadRegistrationText(std::uint32_t message, int connection, const std::string& text, const char* tag,
                          RegistrationFields& fields) {
    fields = RegistrationFields{};
    if (text.empty()) {
        WriteHandlerLog(tag, "线程接收到相关参数为空值异常失败...");
        return false;
    }
    // Device text that is no GBK is refused, as everywhere else it would reach the database:
    // stored, it would no longer be what the device sent.
    std::u16string request;
    if (!platform::GbkToUtf16(text, request)) {
        WriteHandlerLog(tag, "线程解析相关参数异常失败...");
        return false;
    }
    if (message == WM_ZOL_STB_MAC_REGISTRATION) {
        const char(&serial)[20] = g_stbConnections.At(connection).serials;
        // A box whose serial was cleared meanwhile reaches the transaction, which refuses the
        // empty serial number with its own line.
        fields.first =
            Trimmed(platform::GbkToUtf16Lossy(std::string(serial, strnlen(serial, sizeof serial))));
        fields.second = Trimmed(request);
    } else {
        fields.first =
            Trimmed(message == WM_ZOL_STB_REGISTRATION ? GetSerialField(request) : GetCodeField(request));
        fields.second = Trimmed(GetSecondCommaField(request));
        fields.third = Trimmed(GetThirdCommaField(request));
    }
    if (fields.first == u"-1" || fields.second == u"-1" || fields.third == u"-1") {
        WriteHandlerLog(tag, "线程解析相关参数异常失败...");
        return false;
    }
    return true;
}

void RunCategoryHandler(std::uint32_t message, int connection, const std::string& text) {
    const bool kt310 = message == WM_ZOL_SET_DEVICE_CATEGORY;
    const AnswerPeer peer = kt310 ? AnswerPeer::Kt310(connection) : AnswerPeer::Stb(connection);
    const char* tag = kt310 ? "KT310(RX9等)设置仪器类别及功能名称" : "广电机顶盒(STB)设置仪器类别及功能名称";
    // A "#110" takes back what the command recorded: the classification.
    auto refuse = [&] {
        if (kt310) ForgetInstrumentCategory(connection);
        SendConfirm(peer, tag, false);
    };
    RegistrationFields fields;
    if (!ReadRegistrationText(message, connection, text, tag, fields)) {
        refuse();
        return;
    }
    if (StoreInstrumentCategory(fields.first, fields.second, fields.third) != TxnResult::kFailed) {
        SendConfirm(peer, tag, true);
        return;
    }
    WriteHandlerLog(tag, "操作数据库异常失败...");
    refuse();
}
