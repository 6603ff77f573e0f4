// What a session hands its received text to, and what that handler answers through. The command
// interpreter, a layer above, implements the handler, and the start-up installs its factory; the
// session gives each handler its endpoint to answer on. So the sessions run commands without
// knowing the interpreter, and the interpreter answers on its own session's socket.
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket.h"

// Where a session's answers go: its connection's socket. Answers reach it through SendAnswer
// (connections/answers.h).
class ReplySink {
public:
    virtual ~ReplySink() = default;

    // Sends all `length` bytes within a bounded wait.
    virtual platform::SendResult Send(const char* bytes, int length) = 0;

    // Waits until the main thread has served every request the connection posted, so that their
    // answers are on their way before anything the connection does next. False, at once, when
    // the connection is gone (no answer can reach the peer) or the session stops: what the peer
    // sent meanwhile is then not served. A sink without such requests is always ready.
    virtual bool AwaitServedRequests() { return true; }
};

class SessionTextHandler {
public:
    virtual ~SessionTextHandler() = default;

    // The connection the text comes from, told before the text is handed over: its number in
    // its kind's tables and, for devices, the peer address the accept thread recorded.
    virtual void SetWebClientNumber(std::int32_t number) = 0;
    virtual void SetKt310ConnectionNumber(std::int32_t number) = 0;
    virtual void SetKt310PeerIp(const std::u16string& ip) = 0;
    virtual void SetStbConnectionNumber(std::int32_t number) = 0;
    virtual void SetStbPeerIp(const std::u16string& ip) = 0;

    // Handles the `length` bytes of one receive; false when the connection is to be closed.
    virtual bool ParseAndExecute(int length, char* text) = 0;
    // The bytes of a line that has not ended yet, which the next receive continues.
    virtual const std::string& PendingLine() const = 0;
};

// Makes the handler of one session, answering through `replies`; the session deletes it.
using SessionTextHandlerFactory = SessionTextHandler* (*)(ReplySink& replies);

// Installed once at start, before any listener opens. The factory it replaces.
SessionTextHandlerFactory SetSessionTextHandlerFactory(SessionTextHandlerFactory factory);

// A handler from the installed factory; null when none is installed (the session then ends).
SessionTextHandler* NewSessionTextHandler(ReplySink& replies);
