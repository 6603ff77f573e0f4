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

// A port held from its choice until the holder goes: a TCP socket bound to it on every address,
// with SO_REUSEADDR, that never listens. The kernel gives a bound port to no other socket (neither
// a bind to port 0 nor the local port of a connect), yet a listener that sets SO_REUSEADDR, as
// the service's, the relay's and MariaDB's do, still binds it and listens beside the holder. So a
// port chosen for a program is the program's until it has it, and stays so across its restarts.
// While nothing listens on it, a connect to it is refused.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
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
