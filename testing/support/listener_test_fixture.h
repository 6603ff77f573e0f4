// The fixture of the listener tests: the real listeners on free ports of loopback, peers that
// connect to them, and the test's thread standing in for the main thread (it sees what the
// sessions post, and lets their work go or holds it).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "connections/netport/registry.h"
#include "core/config.h"
#include "core/main_thread.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "platform/thread_queue.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"
#include "scoped_global.h"
#include "temp_dir.h"

namespace listener_test {

using testing_support::ReadLogMessages;

inline bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A peer on loopback.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(platform::ConnectWithTimeout("127.0.0.1", port, 5000)) {}
    // From another address of loopback.
    Client(std::uint16_t port, const char* source) : fd_(testing_support::ConnectFrom(source, port)) {}
    ~Client() { Close(); }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // What arrives until the server closes the connection (or 10 s pass).
    std::string ReadToClose() {
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string all;
        char buffer[512];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = n == 0;
                reset_ = n < 0 && errno == ECONNRESET;
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool closedByServer() const { return closed_; }
    // Closed, or reset: what a peer sees whose bytes reached a connection the server had already
    // refused.
    bool endedByServer() const { return closed_ || reset_; }

private:
    int fd_;
    bool closed_ = false;
    bool reset_ = false;
};

// A port setting's text for the scope's life, and the one before put back at its end.
class ScopedPortSetting {
public:
    ScopedPortSetting(char (&setting)[10], const char* value) : setting_(setting) {
        std::memcpy(saved_, setting, sizeof saved_);
        std::snprintf(setting, sizeof saved_, "%s", value);
    }
    ~ScopedPortSetting() { std::memcpy(setting_, saved_, sizeof saved_); }
    ScopedPortSetting(const ScopedPortSetting&) = delete;
    ScopedPortSetting& operator=(const ScopedPortSetting&) = delete;

private:
    char (&setting_)[10];
    char saved_[10];
};

// Whether number n of a kind's table is taken.
using TakenFn = bool (*)(int n);
template <auto& Table>
bool TakenIn(int n) {
    return Table.IsTaken(n);
}

// The first number that is taken now and was free in `before`.
inline int NewlyUsed(TakenFn taken, const std::vector<std::uint8_t>& before) {
    for (std::size_t n = 1; n < before.size(); ++n) {
        if (before[n] == 0 && taken(static_cast<int>(n))) return static_cast<int>(n);
    }
    return 0;
}

inline std::vector<std::uint8_t> UsedNow(TakenFn taken, int highest) {
    std::vector<std::uint8_t> now(static_cast<std::size_t>(highest) + 1);
    for (int n = 1; n <= highest; ++n) now[static_cast<std::size_t>(n)] = taken(n);
    return now;
}

// A device's connection and the number its table gave it at accept (0 when none came).
struct NumberedClient {
    NumberedClient(std::uint16_t port, TakenFn taken) : before(UsedNow(taken, 64)), client(port) {
        if (client.ok()) WaitFor([&] { return (number = NewlyUsed(taken, before)) != 0; });
    }
    std::vector<std::uint8_t> before;
    Client client;
    int number = 0;
};

// Takes messages off the test thread's queue (the main thread's) until one of `number` for
// connection `connection` (in wParam or lParam) comes; those before it are dropped.
// The one taken no longer counts against its connection's requests in flight, as once the main
// thread has taken it.
inline platform::ThreadMessage TakeMessage(std::uint32_t number, std::uint64_t connection) {
    platform::ThreadMessage m;
    while (platform::GetThreadMessage(m)) {
        if (m.message == number && (m.wParam == connection || m.lParam == connection)) {
            m.inFlight.Release();
            return m;
        }
    }
    return m;
}

// True when nothing queued for the test thread now is `number` of `connection` (what is taken is
// let go). Called once the connection's number is free again, which comes after any post of it.
inline bool NoMessage(std::uint32_t number, std::uint64_t connection) {
    platform::ThreadMessage m;
    bool found = false;
    while (platform::GetThreadMessageFor(m, std::chrono::milliseconds(0)) ==
           platform::MessageWait::kMessage) {
        if (m.message == number && (m.wParam == connection || m.lParam == connection)) found = true;
        m.inFlight.Release();
    }
    return !found;
}

// The test thread stands in for the main thread without serving: what is queued for it stops
// counting against its connection (so the connection's next command runs, and a session that
// ends goes on), and stays queued, in order, for the test to look at.
inline void ReleaseQueuedWork() {
    std::vector<platform::ThreadMessage> queued;
    platform::ThreadMessage m;
    while (platform::GetThreadMessageFor(m, std::chrono::milliseconds(0)) ==
           platform::MessageWait::kMessage) {
        m.inFlight.Release();
        queued.push_back(std::move(m));
    }
    for (platform::ThreadMessage& q : queued) platform::PostThreadMessage(g_mainThreadId, std::move(q));
}

template <class Table>
int CountUsed(const Table& table, int highest) {
    int count = 0;
    for (int n = 1; n <= highest; ++n) count += table.IsTaken(n);
    return count;
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::EnsureThreadQueue();
        g_mainThreadId = platform::CurrentThreadId();
        InitServerParameters();
    }

    // Every session of the test runs to its end before the next test, and before the process
    // ends: a session still starting then would copy a dictionary that is being destroyed. What
    // the sessions posted to the test's thread and it did not take goes with the test.
    void TearDown() override {
        EXPECT_TRUE(WaitFor([] {
            ReleaseQueuedWork();
            return CountUsed(g_kt310Connections, kKt310ConnectionCount) == 0 &&
                   CountUsed(g_webClientConnections, kWebClientCount) == 0 &&
                   CountUsed(g_netDeviceConnections, kNetDeviceCount) == 0 &&
                   CountUsed(g_stbConnections, 64) == 0;
        })) << "a session outlived its test";
        platform::ThreadMessage left;
        while (platform::GetThreadMessageFor(left, std::chrono::milliseconds(0)) ==
               platform::MessageWait::kMessage) {
        }
    }

    // The dictionary that some tests load and the interpreter the sessions get are the ones
    // before the test once it has ended (after TearDown: no session reads them any more).
    testing_support::ScopedGlobal<Cdev_scpi> dictionary_{g_scpiDictionary};
    testing_support::ScopedGlobal<SessionTextHandlerFactory> factory_{&SetSessionTextHandlerFactory,
                                                                      &NewCommandInterpreter};

    // A listener of the kind on a free port; it lives until the test process ends.
    std::uint16_t Listen(bool (CNetWork_KP::*listen)()) {
        auto* listener = new CNetWork_KP();
        listener->m_port = 0;
        EXPECT_TRUE((listener->*listen)());
        return platform::GetLocalPort(listener->m_socket);
    }

    std::vector<std::string> Log() const { return ReadLogMessages(dir_.path()); }
    bool LogHas(const std::string& line) const {
        return WaitFor([&] {
            auto log = Log();
            return std::find(log.begin(), log.end(), line) != log.end();
        });
    }

    testing_support::TempDir dir_;
    platform::ScopedEnvironment environment_{[this](platform::Environment& e) {
        e.programDirectory = dir_.path();
        e.listeners.acceptWaitMs = 20;
        e.deviceSessions.eventWaitMs = 20;
        e.webClients.waitMs = 10;
        e.webClients.idleWaits = 60;
    }};
};

}  // namespace listener_test
