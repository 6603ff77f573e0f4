/*
 * Handles the commands by which instruments and set-top boxes state their category, register a
 * serial number and ask for the date. A handler checks the parameters and the connection number,
 * records the new state in the connection's table entry, then posts the work to the main thread,
 * which answers later; refusals and confirmed repeats are answered at once. State is recorded
 * before the post because the main thread may refuse at once, and the Forget functions then take
 * it back. Serial claims are shared between connections and are checked and changed under
 * g_onlineSerialLock.
 */
#include "protocol/registration_commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/online_serials.h"
#include "core/main_thread.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "protocol/command_interpreter.h"

namespace {

// A copy of the command's entry with the tag of one of its paths.
ZolCommandInfo WithTag(std::uint32_t code, const char* tag) {
    // The copy keeps the changed tag out of the shared table entry. The lookup result is
    // dereferenced directly, so `code` must have an entry.
    ZolCommandInfo info = *FindZolCommandInfo(code);
    info.logTag = tag;
    return info;
}

// Only `a` is folded, so `b` must be given in lower case: "SLM" matches "slm", while "slm " fails
// on its length.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Works byte by byte, and the second byte of a GBK character can lie in the range A to Z. Call it
// only with plain ASCII, as the category command does once the word has been accepted.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Takes the size from the array type, so a bare pointer does not compile, and the whole field is
// zeroed rather than just its first byte.
template <std::size_t N>
void Clear(char (&field)[N]) {
    std::memset(field, 0, N);
}

// Utf-8 of a GBK text for a log argument that goes through the program-text path.
std::string U8(const std::string& gbk) { return platform::GbkToUtf8Lossy(gbk); }

// `format` may hold one or two %s; printf ignores a surplus argument. The result is cut at 511
// bytes.
std::string Formatted(const char* format, const std::string& a, const std::string& b = {}) {
    char line[512];
    std::snprintf(line, sizeof line, format, U8(a).c_str(), U8(b).c_str());
    return line;
}

// The immediate confirmation of a command whose values are already recorded: nothing is posted, so
// no answer of the main thread follows.
bool ReplyOne(CNetCmd_KP& interpreter, const ZolCommandInfo& info) {
    if (SendCommandReply(interpreter, info, kReplyOne, kReplyOneLength)) return true;
    return ReplyCommandFailure(interpreter, info);
}

// The length is counted in bytes before the conversion. A pass also guarantees that the fixed
// offsets in TypeText exist.
bool IsSixteenDigits(const std::string& serial) {
    return serial.size() == 16 && IsDigitsText(platform::GbkToUtf16Lossy(serial));
}

// The type word, "-", characters 3 to 8 and 13 to 16 of the serial number.
std::string TypeText(const std::string& word, const std::string& serial) {
    // "slm" with "1234567800000001" gives "345678" and "0001", so "slm-3456780001". substr throws
    // when the serial is shorter than the offset, so the serial must pass IsSixteenDigits first.
    return word + "-" + serial.substr(2, 6) + serial.substr(12, 4);
}

bool ValidKt310(int n) { return g_kt310Connections.Holds(n); }
bool ValidStb(int n) { return g_stbConnections.Holds(n); }

// Called before anything is recorded or posted, so there is nothing to take back.
bool RefuseOtherConnection(CNetCmd_KP& interpreter, const ZolCommandInfo& info) {
    WriteCommandLog(info, "该命令不属于本连接类型,连接号码为0,拒绝执行...");
    return ReplyCommandFailure(interpreter, info);
}

// Under g_onlineSerialLock: whether another live connection holds `serial`.
bool Kt310SerialOnlineElsewhere(int self, const std::string& serial) {
    // Connection numbers start at 1. The caller keeps holding the lock until its own claim is
    // stored, otherwise the answer could be out of date by then.
    for (int k = 1; k <= kKt310ConnectionCount; ++k) {
        // The slot flag first: a free number has no device online, and its record is not read.
        if (k == self || !g_kt310Connections.IsTaken(k, std::memory_order_relaxed)) continue;
        const char(&online)[20] = g_kt310Connections.At(k).onlineSerials;
        // An empty field means that the connection claims no serial.
        if (online[0] != '\0' && SessionText(online) == serial) return true;
    }
    return false;
}

// The caller holds g_onlineSerialLock. A holder of 0 means nobody; the box's own claim is no
// conflict, so it can register the same serial again with a new version.
bool StbSerialOnlineElsewhere(int self, const std::string& serial) {
    const int holder = StbHoldingSerialLocked(serial);
    return holder != 0 && holder != self;
}

constexpr const char* kDuplicateText =
    "(设备序列号:%s)已经有相同序列号的设备在线,此设备无法正常注册使用,请检查确认后再注册使用...";

// A serial that another live connection holds is refused with "#110", and the connection stays:
// the device may ask again, as after any other refusal of its registration, and its old
// connection gives the serial up as soon as it has ended.
bool RefuseSerialOnlineElsewhere(CNetCmd_KP& interpreter, const ZolCommandInfo& info,
                                 const std::string& serial) {
    WriteCommandLog(info, kDuplicateText, serial.c_str());
    // Sent directly, so the result is true once the refusal has gone out. The refusal of a changed
    // serial goes through ReplyCommandFailure instead and makes the command return false.
    return SendCommandReply(interpreter, info, info.failureReply, info.failureReplyLength);
}

// `p` holds the company name, type word, serial number and software version, in that order; the
// company name is not used for a box.
bool RegisterStb(CNetCmd_KP& interpreter, const std::vector<std::string>& p) {
    const ZolCommandInfo info = WithTag(::CmdRegisterSerialNumber, "广电机顶盒(STB)设备序列号注册");
    const int b = interpreter.stbConnectionNumber;
    if (!ValidStb(b)) return RefuseOtherConnection(interpreter, info);
    const std::string& serial = p[2];
    if (!IsSixteenDigits(serial)) {
        WriteCommandLog(info, "协议解析出的设备序列号(%s)格式异常...", serial.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    // The word keeps the sender's letter case. With a three-letter word the text is 14 bytes long,
    // well under the cut at 49.
    std::string typeText(platform::CutGbk(TypeText(p[1], serial), 49));
    StbConnection& box = g_stbConnections.At(b);
    // Read before the flag is set below: it decides the mark in the message and is the value put
    // back when the post fails.
    const std::uint8_t wasRegistered = box.flags[0].load();
    {
        // Check and claim share one hold of the lock; with a gap between them, two boxes sending
        // the same serial at once could both pass. Claiming a new serial also frees the one this
        // box held before.
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        if (StbSerialOnlineElsewhere(b, serial))
            return RefuseSerialOnlineElsewhere(interpreter, info, serial);
        // Claimed before the post, so that a second registration of the serial meets it.
        SetStbSerialLocked(b, serial);
    }
    // Set before the post: the main thread's "#110" may take it back at once.
    box.flags[0].store(1);
    // wParam carries the first-registration mark, or 0 for a later one, and comes back to
    // ForgetStbRegistration. The payload reads, for example, "1234567800000300,stb-3456780300,S1".
    if (!PostCommandWorkOr(interpreter, info, WM_ZOL_STB_REGISTRATION,
                           wasRegistered ? 0 : kFirstStbRegistration, static_cast<std::uint64_t>(b),
                           serial + "," + typeText + "," + p[3],
                           Formatted("(设备序列号:%s)给消息线程发送信息异常(1)...", serial))) {
        // No message went out, so no refusal from the main thread will release the claim; it is
        // released here. The earlier hold ended before the post, so the lock is taken again.
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        SetStbSerialLocked(b, std::string());
        box.flags[0].store(wasRegistered);
        return false;
    }
    return true;
}

// Leaves `enrolled`, the family code and the claim in onlineSerials alone; callers deal with those
// themselves.
void ClearRegistrationFields(KT310SessionInfo& s) {
    Clear(s.deviceType);
    Clear(s.serialNumber);
    Clear(s.softwareVersion);
    Clear(s.peerIp);
}

// Does not store the serial number: a first registration stores it beforehand, and a later one has
// already proved it equal to the stored one.
void StoreRegistration(CNetCmd_KP& interpreter, KT310SessionInfo& s, const std::string& word,
                       const std::string& serial, const std::string& version) {
    // A first registration comes here before its serial is checked, so a malformed serial must not
    // reach TypeText; the bare word is stored instead.
    StoreSessionText(s.deviceType, IsSixteenDigits(serial) ? TypeText(word, serial) : word);
    StoreSessionText(s.softwareVersion, version);
    StoreSessionText(s.peerIp, platform::Utf16ToGbkLossy(interpreter.kt310PeerIp()));
}

// Whatever is not "slm" or "site" falls into the last family, so callers must have refused unknown
// words and "stb" before.
int FamilyOfWord(const std::string& word) {
    if (EqualsIgnoringCase(word, "slm")) return kFamilyKt310;
    if (EqualsIgnoringCase(word, "site")) return kFamilyRx9;
    return kFamilyCcmts;
}

bool RegisterInstrument(CNetCmd_KP& interpreter, const std::vector<std::string>& p) {
    const ZolCommandInfo info = WithTag(::CmdRegisterSerialNumber, "KT310(RX9、C-CMTS等)设备序列号注册");
    const int k = interpreter.kt310ConnectionNumber;
    if (!ValidKt310(k)) return RefuseOtherConnection(interpreter, info);
    KT310SessionInfo& s = g_kt310Connections.At(k).sessions;
    const std::string& word = p[1];
    const std::string& serial = p[2];
    const std::string& version = p[3];

    // `enrolled` is set as soon as the first registration is recorded, before the main thread has
    // answered. From then on the connection is bound to that serial number.
    if (s.enrolled != 0) {
        if (serial != SessionText(s.serialNumber)) {
            // The first registration stays as it was: its serial number, its state and its claim.
            WriteCommandLog(info, "协议解析出的设备序列号(%s)与第一次注册的设备序列号(%s)不一致...",
                            serial.c_str(), s.serialNumber);
            return ReplyCommandFailure(interpreter, info);
        }
        if (word == SessionText(s.deviceType) && version == SessionText(s.softwareVersion))
            return ReplyOne(interpreter, info);
        StoreRegistration(interpreter, s, word, serial, version);
        // The empty payload marks a later registration. ForgetInstrumentRegistration ignores it,
        // so a refusal by the main thread leaves the first registration standing.
        if (!PostCommandWorkOr(interpreter, info, WM_ZOL_DEVICE_REQUEST, static_cast<std::uint64_t>(k),
                               TYPE_DEVIDN_EXTERNLIST, std::string(),
                               Formatted("(设备序列号:%s)给消息线程发送信息异常(2)...", serial))) {
            ClearRegistrationFields(s);
            return false;
        }
        return true;
    }

    ClearRegistrationFields(s);
    // An empty company name is only logged; the registration goes on.
    if (p[0].empty()) WriteCommandLog(info, "公司名称为空值异常...");
    StoreSessionText(s.serialNumber, serial);
    // Logged in addition to the format refusal below, which an empty serial also meets.
    if (serial.empty()) WriteCommandLog(info, "仪器序列号为空值异常...");
    // A family chosen earlier by the category command wins; the type word decides only while none
    // is set.
    if (s.familyCode == kFamilyNone) s.familyCode = FamilyOfWord(word);
    StoreRegistration(interpreter, s, word, serial, version);
    if (!IsSixteenDigits(serial)) {
        ClearRegistrationFields(s);
        WriteCommandLog(info, "协议解析出的设备序列号(%s)格式异常...", serial.c_str());
        return ReplyCommandFailure(interpreter, info);
    }
    {
        // Searching and claiming under one hold lets exactly one of two simultaneous registrations
        // of a serial succeed. The loser's fields are blanked, and its `enrolled` is still 0, so
        // it may try again.
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        if (Kt310SerialOnlineElsewhere(k, serial)) {
            ClearRegistrationFields(s);
            return RefuseSerialOnlineElsewhere(interpreter, info, serial);
        }
        StoreSessionText(g_kt310Connections.At(k).onlineSerials, serial);
    }
    // Set before the post: the main thread's "#110" may take it back at once.
    s.enrolled = 1;
    if (!PostCommandWorkOr(interpreter, info, WM_ZOL_DEVICE_REQUEST, static_cast<std::uint64_t>(k),
                           TYPE_DEVIDN_EXTERNLIST, std::string(kFirstRegistrationPayload),
                           Formatted("(设备序列号:%s)给消息线程发送信息异常(1)...", serial))) {
        // The same undo that a refusal by the main thread triggers. The payload passed is the
        // first-registration one, so its guard lets the call through.
        ForgetInstrumentRegistration(k, kFirstRegistrationPayload);
        return false;
    }
    return true;
}

}  // namespace

// With categorySet at 0 the repeat check in CmdSetInstrumentClass cannot match, so the same
// command is posted again. The family code stays as it was set.
void ForgetInstrumentCategory(int connectionNumber) {
    if (!ValidKt310(connectionNumber)) return;
    KT310SessionInfo& s = g_kt310Connections.At(connectionNumber).sessions;
    Clear(s.categoryId);
    Clear(s.categoryName);
    Clear(s.categoryFunction);
    s.categorySet = 0;
}

void ForgetStbRegistration(int boxNumber, std::uint64_t mark) {
    // A later registration carries mark 0 and stops here, keeping the box registered and its
    // serial claimed.
    if (!ValidStb(boxNumber) || mark != kFirstStbRegistration) return;
    std::lock_guard<std::mutex> hold(g_onlineSerialLock);
    StbConnection& box = g_stbConnections.At(boxNumber);
    SetStbSerialLocked(boxNumber, std::string());
    box.flags[0].store(0);
    // Its session waited without a limit, as for a registered box: the registration time limit
    // holds again.
    g_stbConnections.Sockets().WakeServer(static_cast<std::size_t>(boxNumber));
}

void ForgetInstrumentRegistration(int connectionNumber, const std::string& payload) {
    if (!ValidKt310(connectionNumber) || payload != kFirstRegistrationPayload) return;
    Kt310Connection& connection = g_kt310Connections.At(connectionNumber);
    KT310SessionInfo& s = connection.sessions;
    // As a refused registration leaves the connection: no registration fields, no claim.
    ClearRegistrationFields(s);
    s.enrolled = 0;
    {
        // The lock covers just the claim, the one field here that other connections read when they
        // look for a duplicate serial.
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        Clear(connection.onlineSerials);
    }
    // Its session waited without a limit, as for a registered device: the registration time limit
    // holds again.
    g_kt310Connections.Sockets().WakeServer(static_cast<std::size_t>(connectionNumber));
}

bool handlers::CmdSetInstrumentClass(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char*) {
    const ZolCommandInfo checks =
        WithTag(::CmdSetInstrumentClass, "KT310(RX9等)或广电机顶盒(STB)设备设置仪器类别及功能名称");
    std::vector<std::string> p;
    // The code below indexes p[0] to p[2] and relies on a true result meaning that three
    // parameters are present.
    if (!TakeTextParameters(interpreter, checks, command, {3}, {10, 50, 50}, p)) return false;
    const std::string& word = p[2];
    const bool stb = EqualsIgnoringCase(word, "stb");
    if (!stb && !EqualsIgnoringCase(word, "slm") && !EqualsIgnoringCase(word, "site") &&
        !EqualsIgnoringCase(word, "c-cmts")) {
        const ZolCommandInfo info =
            WithTag(::CmdSetInstrumentClass, "广电机顶盒(STB)设备设置仪器类别及功能名称");
        WriteCommandLog(info, "设备仪器类型不符合要求异常...");
        return ReplyCommandFailure(interpreter, info);
    }
    const std::string text = p[0] + "," + p[1] + "," + p[2];
    if (stb) {
        const ZolCommandInfo info =
            WithTag(::CmdSetInstrumentClass, "广电机顶盒(STB)设备设置仪器类别及功能名称");
        if (!ValidStb(interpreter.stbConnectionNumber)) return RefuseOtherConnection(interpreter, info);
        // Nothing is recorded for a box, so a failed post needs no undoing. The box number travels
        // in lParam.
        return PostCommandWorkOr(interpreter, info, WM_ZOL_SET_STB_CATEGORY, 0,
                                 static_cast<std::uint64_t>(interpreter.stbConnectionNumber),
                                 std::string(text), "设备给消息线程发送信息异常(1)...");
    }
    const ZolCommandInfo info =
        WithTag(::CmdSetInstrumentClass, "KT310(RX9、C-CMTS等)设备设置仪器类别及功能名称");
    const int k = interpreter.kt310ConnectionNumber;
    if (!ValidKt310(k)) return RefuseOtherConnection(interpreter, info);
    KT310SessionInfo& s = g_kt310Connections.At(k).sessions;
    // Taken before the fields are overwritten; it later selects the log text and the flag value
    // after a failed post.
    const bool repeated = s.categorySet != 0;
    if (repeated && p[0] == SessionText(s.categoryId) && p[1] == SessionText(s.categoryName) &&
        word == SessionText(s.categoryFunction)) {
        return ReplyOne(interpreter, info);
    }
    Clear(s.categoryId);
    Clear(s.categoryName);
    Clear(s.categoryFunction);
    StoreSessionText(s.categoryId, p[0]);
    // An empty id or name is logged but does not stop the command.
    if (p[0].empty()) WriteCommandLog(info, "设备仪器类型ID为空值异常...");
    StoreSessionText(s.categoryName, p[1]);
    if (p[1].empty()) WriteCommandLog(info, "设备仪器类型名称为空值异常...");
    StoreSessionText(s.categoryFunction, Lower(word));
    // Set on each new category, unlike registration, which fills the family only when it is
    // missing.
    s.familyCode = FamilyOfWord(word);
    // Set before the post: the main thread's "#110" may take it back at once.
    s.categorySet = 1;
    if (!PostCommandWorkOr(
            interpreter, info, WM_ZOL_SET_DEVICE_CATEGORY, 0, static_cast<std::uint64_t>(k),
            std::string(text),
            repeated ? "设备给消息线程发送信息异常(2)..." : "设备给消息线程发送信息异常(1)...")) {
        // An accepted word is never empty, so blanked fields cannot match the repeat check, and
        // the same command is posted again even where categorySet goes back to 1.
        Clear(s.categoryId);
        Clear(s.categoryName);
        Clear(s.categoryFunction);
        s.categorySet = repeated ? 1 : 0;
        return false;
    }
    return true;
}

bool handlers::CmdRegisterSerialNumber(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command,
                                       const char*) {
    const ZolCommandInfo checks =
        WithTag(::CmdRegisterSerialNumber, "KT310(RX9等)和广电机顶盒(STB)设备序列号注册");
    std::vector<std::string> p;
    if (!TakeTextParameters(interpreter, checks, command, {4}, {50, 50, 20, 30}, p)) return false;
    const std::string& word = p[1];
    // The type word picks the path, not the connection: an instrument connection that sends "stb"
    // is refused inside RegisterStb, where its box number fails the check.
    if (EqualsIgnoringCase(word, "stb")) return RegisterStb(interpreter, p);
    if (!EqualsIgnoringCase(word, "slm") && !EqualsIgnoringCase(word, "site") &&
        !EqualsIgnoringCase(word, "c-cmts")) {
        WriteCommandLog(checks, "(设备序列号:%s)仪器类型不符合要求异常...", p[2].c_str());
        return ReplyCommandFailure(interpreter, checks);
    }
    return RegisterInstrument(interpreter, p);
}

bool handlers::CmdCalibrateDateTime(CNetCmd_KP& interpreter, ScpiParsedCommandRecord&, const char*) {
    const ZolCommandInfo& info = *FindZolCommandInfo(::CmdCalibrateDateTime);
    const std::string text = LocalNowDateTime();
    // The zeros remain for whatever sscanf does not fill.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    // A definite-length block: "#", one length digit, then 7 data bytes, namely two for the year,
    // low byte first, and one each for month, day, hour, minute and second. The year 2023 is
    // 0x07E7 and goes out as E7 07.
    const char reply[12] = {'#',
                            '1',
                            '7',
                            static_cast<char>(year & 0xFF),
                            static_cast<char>((year >> 8) & 0xFF),
                            static_cast<char>(month),
                            static_cast<char>(day),
                            static_cast<char>(hour),
                            static_cast<char>(minute),
                            static_cast<char>(second),
                            '\r',
                            '\n'};
    // The length is passed explicitly because data bytes can be zero, as the hour is at midnight,
    // which would end a C string early.
    if (SendCommandReply(interpreter, info, reply, sizeof reply)) return true;
    return ReplyCommandFailure(interpreter, info);
}
