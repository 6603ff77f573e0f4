// Two connected TCP sockets on 127.0.0.1, for tests that speak the real protocol over a real socket.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return server >= 0 && client >= 0; }
    void CloseServer();
    void CloseClient();

    int server = -1;  // the service's side
    int client = -1;  // the peer's side
};

// A connection to 127.0.0.1:`port` from the local address `from` (any of 127.0.0.0/8); -1 when
// it could not be made.
int ConnectFrom(const char* from, std::uint16_t port);

// Writes all bytes; false on failure.
bool WriteAllBytes(int fd, const std::string& bytes);

// Reads until `count` bytes arrived, the peer closed, or `timeoutMs` passed without data.
std::string ReadBytes(int fd, std::size_t count, int timeoutMs = 10000);

// True when the peer closes the connection (or resets it) within `timeoutMs`, with nothing more
// sent before.
bool ClosedByPeer(int fd, int timeoutMs);

// Reads everything up to the peer's close (or `timeoutMs` without data).
std::string ReadUntilClosed(int fd, int timeoutMs = 10000);

}  // namespace testing_support
