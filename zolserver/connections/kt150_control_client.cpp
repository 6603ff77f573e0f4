/*
 * Runs each exported operation over its own ControlConnection on the stack: the constructor
 * connects and the destructor closes, so each return path gives the socket back. Send puts out a
 * command line, Receive gathers one reply, and the caller then judges the text, because a reply
 * counts as text even when it is cut short or of an unexpected form. The calls block their thread
 * until the reply or a time limit ends them. They share no connection state, and the port and
 * limits are read anew for each use.
 */
#include "connections/kt150_control_client.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "connections/block_framing.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/socket.h"

namespace {

// What one reply may hold: the instrument's receive buffer is 200 bytes with its NUL.
constexpr std::size_t kReplyLimit = 199;
// Compared with the value of the serial's characters 9 to 16: "1234567800000202" gives "00000202",
// which is 202 and accepted.
constexpr int kAcceptedTypes[] = {108, 202, 212, 322, 323};

// Folds only a to z, independent of the locale; other bytes, CR LF among them, must match exactly.
// The sizes must agree too, so a lost line end makes two texts unequal.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Looks at the whole collected text and not at the last piece, so a CR and LF that arrive in
// separate receives are still found.
bool EndsWithLineEnd(const std::string& text) {
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

// kText says only that at least one byte came; whether the reply is complete or the expected one
// is for the caller to check.
enum class Received { kText, kClosed, kFailed };

// One connection to the instrument's control port, closed when the object goes.
class ControlConnection {
public:
    // Leaves the socket invalid on a bad port or a failed connect, so callers must ask ok() before
    // they send. A port such as 70000 is refused here, since the cast to 16 bits would turn it
    // into 4464.
    explicit ControlConnection(const std::string& host) {
        const int port = std::atoi(g_cfgPortKT150);
        if (port <= 0 || port > 65535) return;
        socket_ = platform::ConnectWithTimeout(host.c_str(), static_cast<std::uint16_t>(port),
                                               platform::CurrentEnvironment()->kt150.connectTimeoutMs);
        if (socket_ != platform::kInvalidSocket) EnableTcpKeepAlive(socket_);
    }
    ~ControlConnection() {
        if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
    }
    // A copy would close the same descriptor a second time.
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    bool ok() const { return socket_ != platform::kInvalidSocket; }

    // A partly sent line counts as failed. The network test only decides whether a line is logged,
    // not the result.
    bool Send(std::string_view line) {
        if (platform::SendAll(socket_, line.data(), line.size()) == static_cast<long>(line.size()))
            return true;
        if (!IsServerNetworkAlive()) WriteLog("ZolServer 服务器网络不通...");
        return false;
    }

    // One reply: what arrives until a line end ends it (past `echo`, the instrument's copy of our
    // own line, when that is not the answer), the instrument falls silent after sending, or it
    // closes. kClosed when it closed before sending anything, kFailed on an error or when nothing
    // came within the wait.
    Received Receive(std::string& text, const std::string* echo = nullptr) {
        text.clear();
        const auto environment = platform::CurrentEnvironment();
        // Bounds the wait for the first bytes only; once text is there, each further wait gets a
        // fresh replyQuietMs.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(environment->kt150.replyWaitMs);
        while (text.size() < kReplyLimit) {
            int waitMs = environment->kt150.replyQuietMs;
            if (text.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return Received::kFailed;
                waitMs = static_cast<int>(left.count());
            }
            const platform::SocketEventResult event = platform::WaitSocketEvent(socket_, false, waitMs);
            if (event.event == platform::SocketEvent::kTimeout) {
                // Silence is a failure before the first byte but a normal end after it, which is
                // how a reply without a line end, such as "off", is completed.
                if (text.empty()) return Received::kFailed;
                break;
            }
            if (event.event == platform::SocketEvent::kFailed) return Received::kFailed;
            char buffer[kReplyLimit];
            // Asks only for the room left, so the text cannot outgrow kReplyLimit: with 150 bytes
            // held, at most 49 more are taken.
            const long n = platform::ReceiveSome(socket_, buffer, kReplyLimit - text.size());
            if (n < 0) return Received::kFailed;
            if (n == 0) {
                if (text.empty()) return Received::kClosed;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            // An echoed query ends with CR LF as well; without the exception the reading would
            // stop there and miss the answer behind it.
            if (EndsWithLineEnd(text) && !(echo != nullptr && EqualsIgnoringCase(text, *echo))) break;
        }
        return Received::kText;
    }

private:
    platform::SocketHandle socket_ = platform::kInvalidSocket;
};

bool IsAcceptedSerial(const std::u16string& serial) {
    // The length is tested before the cut below, which needs 16 characters for a full type field
    // and throws on a text shorter than 8.
    if (!IsSerialOrZeroText(serial) || serial.size() < 16) return false;
    std::string digits;
    if (!platform::Utf16ToUtf8(std::u16string_view(serial).substr(8, 8), digits)) return false;
    const std::int64_t type = DecimalValueOf(digits);
    for (int accepted : kAcceptedTypes) {
        if (type == accepted) return true;
    }
    return false;
}

// Without echo mode 1 no reply is read, so true then means only that the whole line was sent. With
// it, the reply must equal the line, CR LF included, apart from letter case.
bool RequestPlan(const std::string& host, int echoMode, const char* line) {
    ControlConnection c(host);
    if (!c.ok() || !c.Send(line)) return false;
    if (echoMode != kEchoOn) return true;
    std::string reply;
    return c.Receive(reply) == Received::kText && EqualsIgnoringCase(reply, line);
}

}  // namespace

std::string QueryDeviceIdentity(const std::string& host) {
    ControlConnection c(host);
    std::string reply;
    if (!c.ok() || !c.Send("*IDN?\r\n") || c.Receive(reply) != Received::kText) return "0";
    const std::u16string serial = GetIdnSerialField(platform::GbkToUtf16Lossy(reply));
    if (!IsAcceptedSerial(serial)) return "0";
    std::string mac;
    // Asked on the same connection and only after the serial was accepted, so an instrument of
    // another type costs no second wait.
    if (!c.Send("Read:MAC\r\n") || c.Receive(mac) != Received::kText) return "0";
    // Exactly 17 characters: a MAC with a line end is refused too.
    if (!IsMacAddressText(mac.c_str()) || mac.find('\0') != std::string::npos) return "0";
    return platform::Utf16ToGbkLossy(serial) + "," + mac;
}

InstrumentEchoMode QueryDeviceEcho(const std::string& host) {
    static const std::string kQuery = "SYSTem:COMMunicate:ECHO?\r\n";
    ControlConnection c(host);
    if (!c.ok() || !c.Send(kQuery)) return kEchoNoAnswer;
    std::string reply;
    // The query is passed as the echo to read past; a closed connection is kept apart from
    // silence, as the two give different modes.
    switch (c.Receive(reply, &kQuery)) {
        case Received::kFailed:
            return kEchoNoAnswer;
        case Received::kClosed:
            return kEchoUnknown;
        case Received::kText:
            break;
    }
    // Whole texts are compared: with echo off the answer stands alone, with echo on it follows the
    // returned query.
    if (EqualsIgnoringCase(reply, "OFF")) return kEchoOff;
    if (EqualsIgnoringCase(reply, kQuery + "ON")) return kEchoOn;
    return kEchoNoAnswer;
}

bool SetDeviceEcho(const std::string& host, bool on) {
    const char* line = on ? "SYSTem:COMMunicate:ECHO ON\r\n" : "SYSTem:COMMunicate:ECHO OFF\r\n";
    ControlConnection c(host);
    if (!c.ok() || !c.Send(line)) return false;
    std::string reply;
    // The reply is awaited for "off" too, although its content does not matter then: the
    // connection stays open until the instrument answers, closes or lets the wait run out.
    const Received got = c.Receive(reply);
    if (!on) return true;
    return got == Received::kText && EqualsIgnoringCase(reply, line);
}

bool RequestPlanFromFtp(const std::string& host, int echoMode) {
    return RequestPlan(host, echoMode, "Get:FTP:PLAN:TRUE\r\n");
}

bool RequestPlanRefresh(const std::string& host, int echoMode) {
    return RequestPlan(host, echoMode, "Get:FTP:PLAN:REFRESH\r\n");
}
