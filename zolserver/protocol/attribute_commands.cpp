// The eight attribute commands of a registered instrument: one family that differs only in its
// parameters, checks, record fields, flag and the request it posts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "core/request_codes_and_replies.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "protocol/command_interpreter.h"
#include "protocol/registration_commands.h"

namespace {

struct FieldRef {
    char* text;
    std::size_t size;
};

template <std::size_t N>
FieldRef Ref(char (&field)[N]) {
    return {field, N};
}

struct AttributeMember {
    std::uint32_t code;
    std::initializer_list<std::size_t> counts;
    std::size_t parameterLimit;  // bytes, with room for the NUL
    std::size_t parameterCount;  // the largest count
    bool macCheck;
    int flag;
    std::uint32_t request;
    std::vector<FieldRef> (*fields)(KT310SessionInfo&);
};

const AttributeMember kMembers[] = {
    {CmdSendDeviceMac,
     {1},
     20,
     1,
     true,
     0,
     TYPE_DEVSYSTEMMAC_EXTERNLIST,
     [](KT310SessionInfo& s) { return std::vector<FieldRef>{Ref(s.deviceMac)}; }},
    {CmdSendWifiMac,
     {1},
     20,
     1,
     true,
     1,
     TYPE_DEVHFCWIFIMAC_EXTERNLIST,
     [](KT310SessionInfo& s) { return std::vector<FieldRef>{Ref(s.wifiMac)}; }},
    {CmdSendCmMac,
     {1},
     20,
     1,
     true,
     2,
     TYPE_DEVHFCCMMAC_EXTERNLIST,
     [](KT310SessionInfo& s) { return std::vector<FieldRef>{Ref(s.cmMac)}; }},
    {CmdSendSoftwareVersions,
     {9},
     20,
     9,
     false,
     3,
     TYPE_DEVSOFTWAREVERSION_EXTERNLIST,
     [](KT310SessionInfo& s) {
         std::vector<FieldRef> f;
         for (auto& v : s.softwareVersions) f.push_back(Ref(v));
         return f;
     }},
    {CmdSendHardwareVersion,
     {3, 1},
     20,
     3,
     false,
     4,
     TYPE_DEVHARDWAREVERSION_EXTERNLIST,
     [](KT310SessionInfo& s) {
         return std::vector<FieldRef>{Ref(s.hardwareVersions[0]), Ref(s.hardwareVersions[1]),
                                      Ref(s.hardwareVersions[2])};
     }},
    {CmdSendFirmwareVersion,
     {1},
     50,
     1,
     false,
     5,
     TYPE_DEVFIRMWAREVERSION_EXTERNLIST,
     [](KT310SessionInfo& s) { return std::vector<FieldRef>{Ref(s.firmwareVersion)}; }},
    {CmdSendOptionStatus,
     {1},
     50,
     1,
     false,
     6,
     TYPE_DEVOPTIONALSTATE_EXTERNLIST,
     [](KT310SessionInfo& s) { return std::vector<FieldRef>{Ref(s.optionState)}; }},
    {CmdSendCalibrationDates,
     {2},
     20,
     2,
     false,
     7,
     TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST,
     [](KT310SessionInfo& s) {
         return std::vector<FieldRef>{Ref(s.calibrationDate), Ref(s.verificationDate)};
     }},
};

const AttributeMember* FindMember(std::uint32_t code) {
    for (const AttributeMember& m : kMembers) {
        if (m.code == code) return &m;
    }
    return nullptr;
}

void ClearFields(const std::vector<FieldRef>& fields) {
    for (const FieldRef& f : fields) std::memset(f.text, 0, f.size);
}

}  // namespace

bool handlers::CmdSendDeviceAttribute(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command,
                                      const char*) {
    const AttributeMember* member = FindMember(command.commandCode);
    if (member == nullptr) return false;
    ZolCommandInfo info = *FindZolCommandInfo(member->code);
    // A C-CMTS sends its hardware version alone.
    if (member->code == CmdSendHardwareVersion && command.texts.size() == 1)
        info.logTag = "C-CMTS发送硬件版本号信息";
    // Every member has one limit for all of its positions.
    std::vector<std::string> p;
    bool taken = false;
    if (member->parameterCount == 1) {
        taken = member->parameterLimit == 20
                    ? TakeTextParameters(interpreter, info, command, member->counts, {20}, p)
                    : TakeTextParameters(interpreter, info, command, member->counts, {50}, p);
    } else if (member->parameterCount == 2) {
        taken = TakeTextParameters(interpreter, info, command, member->counts, {20, 20}, p);
    } else if (member->parameterCount == 3) {
        taken = TakeTextParameters(interpreter, info, command, member->counts, {20, 20, 20}, p);
    } else {
        taken = TakeTextParameters(interpreter, info, command, member->counts,
                                   {20, 20, 20, 20, 20, 20, 20, 20, 20}, p);
    }
    if (!taken) return false;

    const int k = interpreter.kt310ConnectionNumber;
    KT310SessionInfo& s = g_kt310Connections.At(k).sessions;
    const std::vector<FieldRef> fields = member->fields(s);
    const bool repeated = s.itemEnrolled[member->flag] != 0;
    if (repeated) {
        bool same = true;
        for (std::size_t i = 0; i < p.size(); ++i)
            same = same && p[i] == std::string(fields[i].text, strnlen(fields[i].text, fields[i].size));
        if (same) {
            if (SendCommandReply(interpreter, info, kReplyOne, kReplyOneLength)) return true;
            return ReplyCommandFailure(interpreter, info);
        }
    }
    ClearFields(fields);
    for (std::size_t i = 0; i < p.size(); ++i) StoreSessionTextImpl(fields[i].text, fields[i].size, p[i]);
    if (member->macCheck && !IsMacAddressText(fields[0].text)) {
        WriteCommandLog(info, "协议解析出的MAC地址(%s)异常...", fields[0].text);
        ClearFields(fields);
        return ReplyCommandFailure(interpreter, info);
    }
    char failure[256];
    std::snprintf(failure, sizeof failure, "(网络连接号码:%d,设备序列号:%s)给消息线程发送信息异常(%d)...", k,
                  platform::GbkToUtf8Lossy(s.serialNumber).c_str(), repeated ? 2 : 1);
    // Set before the post: the main thread's "#110" may take it back at once.
    s.itemEnrolled[member->flag] = 1;
    if (!PostCommandWorkOr(interpreter, info, WM_ZOL_DEVICE_REQUEST, static_cast<std::uint64_t>(k),
                           member->request, std::string(), failure)) {
        ClearFields(fields);
        s.itemEnrolled[member->flag] = repeated ? 1 : 0;
        return false;
    }
    return true;
}

void ForgetDeviceAttribute(int connectionNumber, int requestCode) {
    if (!g_kt310Connections.Holds(connectionNumber)) return;
    for (const AttributeMember& m : kMembers) {
        if (static_cast<int>(m.request) != requestCode) continue;
        KT310SessionInfo& s = g_kt310Connections.At(connectionNumber).sessions;
        // The flag too: values that may be empty would otherwise match the cleared fields.
        ClearFields(m.fields(s));
        s.itemEnrolled[m.flag] = 0;
        return;
    }
}
