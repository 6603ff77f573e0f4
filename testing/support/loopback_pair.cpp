#include "loopback_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"

namespace testing_support {

int ConnectFrom(const char* from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HeldPort::HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
}

LoopbackPair::LoopbackPair() {
    int listener = platform::OpenListener("127.0.0.1", 0);
    if (listener < 0) return;
    client = platform::ConnectWithTimeout("127.0.0.1", platform::GetLocalPort(listener), 5000);
    if (client >= 0) server = platform::AcceptConnection(listener, nullptr);
    ::close(listener);
}

LoopbackPair::~LoopbackPair() {
    CloseServer();
    CloseClient();
}

void LoopbackPair::CloseServer() {
    if (server >= 0) ::close(server);
    server = -1;
}

void LoopbackPair::CloseClient() {
    if (client >= 0) ::close(client);
    client = -1;
}

bool WriteAllBytes(int fd, const std::string& bytes) {
    return platform::SendAll(fd, bytes.data(), bytes.size(), 10000) == static_cast<long>(bytes.size());
}

namespace {

std::string Read(int fd, std::size_t count, int timeoutMs) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t want = count - out.size();
        ssize_t got = ::recv(fd, buffer, want < sizeof buffer ? want : sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace

std::string ReadBytes(int fd, std::size_t count, int timeoutMs) { return Read(fd, count, timeoutMs); }

std::string ReadUntilClosed(int fd, int timeoutMs) {
    return Read(fd, static_cast<std::size_t>(-1), timeoutMs);
}

bool ClosedByPeer(int fd, int timeoutMs) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace testing_support
