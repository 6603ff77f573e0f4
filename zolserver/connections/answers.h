// The one way an answer reaches a device or a client: SendAnswer sends it whole, or reports the
// failure after writing its log lines. A session answers on its own endpoint from its receive
// thread (the interpreter, the executor's handlers, the receive handlers); every other thread (the
// main thread's handlers) answers a connection by its kind and number, through the kind's socket
// table, whose lock keeps a late answer off a socket that a later connection has taken.
#pragma once

#include <string_view>

#include "connections/session_text_handler.h"

// Who an answer goes to.
class AnswerPeer {
public:
    enum class Route { kSession, kKt310, kStb, kWebClient };

    // The session's own endpoint; null when the session has none.
    static AnswerPeer Session(ReplySink* endpoint) { return AnswerPeer(Route::kSession, 0, endpoint); }
    // Connection n of a kind, from any thread.
    static AnswerPeer Kt310(int n) { return AnswerPeer(Route::kKt310, n, nullptr); }
    static AnswerPeer Stb(int n) { return AnswerPeer(Route::kStb, n, nullptr); }
    static AnswerPeer WebClient(int n) { return AnswerPeer(Route::kWebClient, n, nullptr); }

    Route route() const { return route_; }
    int number() const { return number_; }
    ReplySink* endpoint() const { return endpoint_; }

private:
    AnswerPeer(Route route, int number, ReplySink* endpoint)
        : route_(route), number_(number), endpoint_(endpoint) {}

    Route route_;
    int number_;
    ReplySink* endpoint_;
};

// The lines a failed answer writes, each "ZolServer(<tag>) " and a message (UTF-8 program text):
// `failure`, with the system's error code for its one %d, then "服务器网络不通..." when the host
// has no network. Without `failure` a failed send writes neither: the caller's result tells.
struct AnswerLog {
    const char* tag;
    const char* failure = nullptr;
};

// Sends all of `answer` to `to`; true when every byte went out. On a failed send: the log's lines,
// false, and nothing else (no retry; the connection stays as it is). A session without an
// endpoint sends nothing and is false, after the network line when the host has no network.
bool SendAnswer(const AnswerPeer& to, std::string_view answer, const AnswerLog& log);
