// What a session hands its received text to, and what that handler answers through. The command
// interpreter, a layer above, implements the handler, and the start-up installs its factory; the
// session gives each handler its endpoint to answer on. So the sessions run commands without
// knowing the interpreter, and the interpreter answers on its own session's socket.
#pragma once

#include <cstdint>
#include <string>

#include "platform/notice.h"
#include "platform/socket.h"

// What a connection's earlier requests are to the next thing it does.
enum class RequestsServed {
    kServed,  // the main thread has served them all: go on
    kGone,    // the connection is gone or its session stops: what the peer sent is not served
    kLater,   // an event loop serves the connection and does not wait: go on once told
};

// Where a session's answers go: its connection's socket. Answers reach it through SendAnswer
// (connections/answers.h).
class ReplySink {
public:
    virtual ~ReplySink() = default;

    // Sends all `length` bytes within a bounded wait.
    virtual platform::SendResult Send(const char* bytes, int length) = 0;

    // Whether the main thread has served every request the connection posted, so that their
    // answers are on their way before anything the connection does next. A session's own thread
    // waits for that here (kServed), and gets kGone, at once, when the connection is gone (no
    // answer can reach the peer) or the session stops. An event loop's connection gets kLater
    // while they are not served. A sink without such requests is always ready.
    virtual RequestsServed AwaitServedRequests() { return RequestsServed::kServed; }

    // What a request the connection posts gives when the main thread is done with it, besides
    // lowering the connection's count (an event loop's connection goes on then); none for a
    // session's own thread, which waits on the count.
    virtual platform::Notice RequestNotice() const { return {}; }

    // After a hand-over to the main thread failed (its queue is full), before the connection's
    // next command: a session's thread pauses `ms`; an event loop holds the connection that long.
    virtual void HoldOff(int ms);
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

    // Handles the `length` bytes of one receive; false when the connection is to be closed. Lines
    // that must wait for the connection's requests (RequestsServed::kLater) are held, and no
    // receive is handed over until RunHeldLines has run them all.
    virtual bool ParseAndExecute(int length, char* text) = 0;
    // Whether lines of a receive wait to run, and running them (as ParseAndExecute would have;
    // lines that must wait again stay held).
    virtual bool HoldsLines() const = 0;
    virtual bool RunHeldLines() = 0;
    // The bytes of a line that has not ended yet, which the next receive continues.
    virtual const std::string& PendingLine() const = 0;
};

// Makes the handler of one session, answering through `replies`; the session deletes it.
using SessionTextHandlerFactory = SessionTextHandler* (*)(ReplySink& replies);

// Installed once at start, before any listener opens. The factory it replaces.
SessionTextHandlerFactory SetSessionTextHandlerFactory(SessionTextHandlerFactory factory);

// A handler from the installed factory; null when none is installed (the session then ends).
SessionTextHandler* NewSessionTextHandler(ReplySink& replies);
