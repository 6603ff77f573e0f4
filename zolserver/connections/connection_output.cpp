/*
 * Sends a connection's answers at once while the socket takes them and buffers the rest. Send puts
 * the unsent tail into the buffer and wakes whoever serves the connection, a thread or an event
 * loop, which then calls Flush. One mutex guards the buffer, the overflow mark and the server's
 * identity, so answers from several threads cannot interleave.
 */
#include "connections/connection_output.h"

#include <cerrno>

#include "platform/environment.h"

platform::SendResult ConnectionOutput::Send(platform::SocketHandle socket, const char* bytes,
                                            std::size_t length) {
    if (socket == platform::kInvalidSocket) {
        errno = EBADF;
        return platform::SendResult::kNoSocket;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (overflowed_) {
        errno = ENOBUFS;
        return platform::SendResult::kFailed;
    }
    std::size_t sent = 0;
    // Only when nothing waits may the answer go straight out: it would overtake what waits.
    if (WaitingBytes() == 0) {
        while (sent < length) {
            const long n = platform::SendSome(socket, bytes + sent, length - sent);
            if (n < 0) return platform::SendResult::kFailed;
            if (n == 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == length) return platform::SendResult::kSent;
    }
    // Counts only what waited before this answer: with a bound of 100 and nothing waiting, 300
    // bytes are taken and the next answer is refused. A partly sent answer is never refused here,
    // since nothing waited when its sending began.
    if (WaitingBytes() > platform::CurrentEnvironment()->answers.unsentLimitBytes) {
        overflowed_ = true;
        platform::ShutdownSocket(socket);
        errno = ENOBUFS;
        return platform::SendResult::kFailed;
    }
    waiting_.append(bytes + sent, length - sent);
    WakeServerLocked();
    return platform::SendResult::kSent;
}

bool ConnectionOutput::Flush(platform::SocketHandle socket) {
    std::lock_guard<std::mutex> hold(lock_);
    while (WaitingBytes() > 0) {
        const long n = platform::SendSome(socket, waiting_.data() + offset_, WaitingBytes());
        if (n < 0) return false;
        // The socket takes no more for now; the rest stays for a later Flush.
        if (n == 0) break;
        offset_ += static_cast<std::size_t>(n);
    }
    // The sent part is given back once nothing waits, or once it is most of the buffer.
    if (WaitingBytes() == 0) {
        waiting_.clear();
        offset_ = 0;
    } else if (offset_ > waiting_.size() / 2) {
        // Erasing shifts the unsent rest forward, so it waits until that rest is the smaller part:
        // at 60 of 100 bytes sent, 40 move.
        waiting_.erase(0, offset_);
        offset_ = 0;
    }
    return true;
}

void ConnectionOutput::ServeFromThisThread() {
    const platform::WakeableThread self = platform::PrepareWakeableThread();
    std::lock_guard<std::mutex> hold(lock_);
    server_ = self;
    served_ = true;
    loop_ = {};
}

void ConnectionOutput::ServeFromLoop(platform::Notice wake) {
    std::lock_guard<std::mutex> hold(lock_);
    // server_ keeps its old value, which is ignored while this is false.
    served_ = false;
    loop_ = wake;
}

void ConnectionOutput::WakeServer() {
    std::lock_guard<std::mutex> hold(lock_);
    WakeServerLocked();
}

void ConnectionOutput::WakeServerLocked() {
    // Under the lock: the serving thread is still running while it is named.
    if (served_ && !platform::IsCurrentThread(server_)) platform::WakeThread(server_);
    // Runs with lock_ held, so the notice must not call back into this object: the mutex is not
    // recursive.
    loop_.Give();
}

void ConnectionOutput::StopServing() {
    std::lock_guard<std::mutex> hold(lock_);
    served_ = false;
    loop_ = {};
}

bool ConnectionOutput::HasWaiting() const {
    std::lock_guard<std::mutex> hold(lock_);
    return WaitingBytes() > 0;
}

bool ConnectionOutput::Overflowed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return overflowed_;
}
