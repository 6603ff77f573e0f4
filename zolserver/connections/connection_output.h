// The answers of one connection on their way to its socket. Any thread hands an answer over
// without waiting: what the socket takes at once goes now, the rest waits behind what waits
// already, and the thread that serves the connection sends it as the socket drains. So a peer that
// stops reading holds up no other thread, and its answers keep their order whoever sent them.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/notice.h"
#include "platform/socket.h"

class ConnectionOutput {
public:
    ConnectionOutput() = default;
    ConnectionOutput(const ConnectionOutput&) = delete;
    ConnectionOutput& operator=(const ConnectionOutput&) = delete;

    // Hands `length` bytes over for `socket`: kSent once they are sent or wait their turn.
    // kFailed with errno when the socket failed, or (ENOBUFS) when more than the environment's
    // bound already waits: the answer is then dropped, the connection marked as overflowed and its
    // socket shut down, which wakes its serving thread to end it.
    platform::SendResult Send(platform::SocketHandle socket, const char* bytes, std::size_t length);

    // Sends what waits as far as the socket takes it; false when the socket failed.
    bool Flush(platform::SocketHandle socket);

    // Names the calling thread as the one that serves the connection, until StopServing: an
    // answer of another thread that has to wait for the socket wakes it
    // (platform::WaitSocketEventOrWake), so the thread needs no time-out to send what waits.
    void ServeFromThisThread();
    // The same for an event loop that serves the connection among many: `wake` tells it.
    void ServeFromLoop(platform::Notice wake);
    void StopServing();
    // Wakes the serving thread, when another thread calls it, to look at what that thread changed
    // for the connection.
    void WakeServer();

    bool HasWaiting() const;
    // True once the bound was passed.
    bool Overflowed() const;

private:
    void WakeServerLocked();
    // What waits is waiting_ from offset_ on.
    std::size_t WaitingBytes() const { return waiting_.size() - offset_; }

    mutable std::mutex lock_;
    std::string waiting_;
    std::size_t offset_ = 0;
    bool overflowed_ = false;
    bool served_ = false;
    platform::WakeableThread server_;
    platform::Notice loop_;
};

// While it lives, the calling thread is the one its connection's answers wake.
class ServingThread {
public:
    explicit ServingThread(ConnectionOutput& output) : output_(output) { output_.ServeFromThisThread(); }
    ~ServingThread() { output_.StopServing(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

private:
    ConnectionOutput& output_;
};
