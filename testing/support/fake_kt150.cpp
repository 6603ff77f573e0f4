/*
 * Plays a scripted device over loopback TCP: one thread accepts, and a thread per connection cuts
 * the bytes into lines, records them and sends the answer scripted for that exact line. The test's
 * thread reads the recorded lines under mutex_. Destruction keeps an order: the acceptor is joined
 * first so that no session is added, the sockets are shut down to wake blocked reads, the sessions
 * are joined, and then the descriptors are closed.
 */
#include "fake_kt150.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/config.h"

namespace testing_support {

FakeKt150::FakeKt150(std::map<std::string, Kt150Answer> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

FakeKt150::~FakeKt150() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined with mutex_ released, because a session may still need it to record a line and would
    // otherwise never end.
    for (std::thread& t : sessions_) t.join();
    for (int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

void FakeKt150::Accept() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit bounds how long the acceptor takes to notice stop_.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard<std::mutex> hold(mutex_);
        fds_.push_back(fd);
        sessions_.emplace_back([this, fd] { Serve(fd); });
    }
}

void FakeKt150::Serve(int fd) {
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find("\r\n")) != std::string::npos) {
            // The line keeps its CR LF, so the keys of the script must end with it too. From
            // "A\r\nB" the line "A\r\n" is taken and "B" waits for more bytes.
            const std::string line = pending.substr(0, end + 2);
            pending.erase(0, end + 2);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                lines_.push_back(line);
            }
            changed_.notify_all();
            const auto found = script_.find(line);
            // A line without a script entry is recorded but gets no answer, and the connection
            // stays open.
            if (found == script_.end()) continue;
            for (std::size_t i = 0; i < found->second.chunks.size(); ++i) {
                // The pause lets the client read the chunks separately; three chunks take at least
                // 60 ms.
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                const std::string& chunk = found->second.chunks[i];
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
            }
            if (found->second.close) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
    }
}

std::vector<std::string> FakeKt150::Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

bool FakeKt150::WaitForLines(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> hold(mutex_);
    // Returns at once when enough lines are already there, and false if they are still too few at
    // the timeout.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return lines_.size() >= count; });
}

int UnusedLoopbackPort() {
    // The port is read before the fake is destroyed, so its listener is closed by the time the
    // caller has the number.
    FakeKt150 gone({});
    return gone.port();
}

bool CanOpenIcmpSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    // Linux may refuse the datagram kind by group and the raw kind for want of privilege, so
    // either one suffices.
    if (fd < 0) fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

Kt150PortSetting::Kt150PortSetting(int port) : saved_(g_cfgPortKT150) {
    std::snprintf(g_cfgPortKT150, sizeof g_cfgPortKT150, "%d", port);
}
Kt150PortSetting::~Kt150PortSetting() {
    std::snprintf(g_cfgPortKT150, sizeof g_cfgPortKT150, "%s", saved_.c_str());
}

}  // namespace testing_support
