// A KT150 control port on 127.0.0.1 that answers each command line from a script: the chunks to
// send back (each a separate send, a short pause between them), or a close. It records every line
// it received, in order, over all its connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Kt150Answer {
    std::vector<std::string> chunks;  // sent one by one; none: nothing is sent
    bool close = false;               // close the connection after the chunks
};

class FakeKt150 {
public:
    // Lines without an answer in `script` get none (the connection stays open).
    explicit FakeKt150(std::map<std::string, Kt150Answer> script);
    ~FakeKt150();
    FakeKt150(const FakeKt150&) = delete;
    FakeKt150& operator=(const FakeKt150&) = delete;

    int port() const { return port_; }
    std::vector<std::string> Lines() const;
    // Waits until `count` lines arrived (at most `timeoutMs`).
    bool WaitForLines(std::size_t count, int timeoutMs = 10000) const;
    // Connections accepted so far.
    int Connections() const { return connections_.load(); }

private:
    void Accept();
    void Serve(int fd);

    std::map<std::string, Kt150Answer> script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::thread> sessions_;
    std::vector<int> fds_;
    std::thread acceptor_;
};

// A loopback port on which nothing listens (it was free a moment ago).
int UnusedLoopbackPort();

// Whether this process may open an ICMP socket (the ping group, or CAP_NET_RAW).
bool CanOpenIcmpSocket();

// Puts the PortKT150 setting to `port` while it lives.
class Kt150PortSetting {
public:
    explicit Kt150PortSetting(int port);
    ~Kt150PortSetting();

private:
    std::string saved_;
};

}  // namespace testing_support
