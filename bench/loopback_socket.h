// The client side that the load generators share: a TCP connection to a loopback port, and a send
// of every byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// A connection to 127.0.0.1:port with TCP_NODELAY; a `receiveBuffer` above 0 is set as SO_RCVBUF
// before the connect, so that it bounds the window. `from`, when given, is the address on lo it
// comes from (the service tells some peers apart by their address). -1 on failure.
inline int ConnectLoopback(std::uint16_t port, int receiveBuffer = 0, const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != nullptr && (::inet_pton(AF_INET, from, &a.sin_addr) != 1 ||
                            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline bool SendAll(int fd, const void* data, std::size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, at, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

}  // namespace bench
