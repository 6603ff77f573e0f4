#include "connections/answers.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>

#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "core/log.h"

namespace {

// The one place that puts an answer's bytes on a connection.
platform::SendResult Transmit(const AnswerPeer& to, std::string_view answer) {
    const std::size_t n = to.number() < 0 ? 0 : static_cast<std::size_t>(to.number());
    switch (to.route()) {
        case AnswerPeer::Route::kSession:
            return to.endpoint()->Send(answer.data(), static_cast<int>(answer.size()));
        case AnswerPeer::Route::kKt310:
            return g_kt310Connections.Sockets().Send(n, answer.data(), answer.size());
        case AnswerPeer::Route::kStb:
            return g_stbConnections.Sockets().Send(n, answer.data(), answer.size());
        case AnswerPeer::Route::kWebClient:
            return g_webClientConnections.Sockets().Send(n, answer.data(), answer.size());
    }
    errno = EBADF;
    return platform::SendResult::kNoSocket;
}

void WriteAnswerLine(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

void WriteAnswerLine(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteTaggedLogV(tag, format, args);
    va_end(args);
}

void WriteNetworkLineWhenDown(const char* tag) {
    if (!IsServerNetworkAlive()) WriteAnswerLine(tag, "服务器网络不通...");
}

}  // namespace

bool SendAnswer(const AnswerPeer& to, std::string_view answer, const AnswerLog& log) {
    if (to.route() == AnswerPeer::Route::kSession && to.endpoint() == nullptr) {
        WriteNetworkLineWhenDown(log.tag);
        return false;
    }
    if (Transmit(to, answer) == platform::SendResult::kSent) return true;
    if (log.failure == nullptr) return false;
    const int error = errno;
    WriteAnswerLine(log.tag, log.failure, error);
    WriteNetworkLineWhenDown(log.tag);
    return false;
}
