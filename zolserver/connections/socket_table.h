// A table of connection sockets that other threads answer on. The kernel hands a closed
// descriptor's number to the next socket at once, so reading an entry and sending on it, and
// clearing an entry and closing its descriptor, each happen under the entry's lock: a late answer
// meets an invalid entry, never a stranger's connection. An entry may name the output of the
// connection (connections/connection_output.h), owned by the thread that serves it: answers are
// then handed to it and never wait for the socket.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>

#include "connections/connection_output.h"
#include "platform/atomic_cell.h"
#include "platform/socket.h"

template <std::size_t N>
class ConnectionSocketTable {
public:
    static constexpr std::size_t kEntries = N;

    constexpr ConnectionSocketTable() = default;
    ConnectionSocketTable(const ConnectionSocketTable&) = delete;
    ConnectionSocketTable& operator=(const ConnectionSocketTable&) = delete;

    // The entry's socket; kInvalidSocket when it has none or n is outside the table.
    platform::SocketHandle Get(std::size_t n) const {
        return n < N ? entries_[n].socket.load(std::memory_order_acquire) - 1 : platform::kInvalidSocket;
    }

    // `output`, when given, must outlive the entry: it is dropped with the socket.
    void Set(std::size_t n, platform::SocketHandle socket, ConnectionOutput* output = nullptr) {
        if (n >= N) return;
        std::lock_guard<std::mutex> hold(LockOf(n));
        entries_[n].socket.store(socket + 1, std::memory_order_release);
        entries_[n].output = socket == platform::kInvalidSocket ? nullptr : output;
    }

    void Invalidate(std::size_t n) { Set(n, platform::kInvalidSocket); }

    // The entry becomes invalid and `socket` is closed (and set invalid) under the entry's lock.
    void InvalidateAndClose(std::size_t n, platform::SocketHandle& socket) {
        if (n >= N) {
            platform::CloseSocket(socket);
            return;
        }
        std::lock_guard<std::mutex> hold(LockOf(n));
        entries_[n].socket.store(0, std::memory_order_release);
        entries_[n].output = nullptr;
        platform::CloseSocket(socket);
    }

    // Sends all bytes on the entry's socket, or hands them to the entry's output; kNoSocket
    // (errno EBADF) when the entry has none.
    platform::SendResult Send(std::size_t n, const void* bytes, std::size_t length,
                              int timeoutMs = platform::kDefaultSendTimeoutMs) {
        return *SendIf(
            n, [] { return true; }, bytes, length, timeoutMs);
    }

    // As Send, while `stillMeant()` holds, looked at under the entry's lock: the entry cannot pass
    // to another connection between the look and the send. Nothing when it does not hold.
    template <class StillMeant>
    std::optional<platform::SendResult> SendIf(std::size_t n, StillMeant stillMeant, const void* bytes,
                                               std::size_t length,
                                               int timeoutMs = platform::kDefaultSendTimeoutMs) {
        if (n >= N) {
            errno = EBADF;
            return platform::SendResult::kNoSocket;
        }
        std::lock_guard<std::mutex> hold(LockOf(n));
        if (!stillMeant()) return std::nullopt;
        const platform::SocketHandle socket = entries_[n].socket.load(std::memory_order_acquire) - 1;
        if (socket == platform::kInvalidSocket) {
            errno = EBADF;
            return platform::SendResult::kNoSocket;
        }
        if (entries_[n].output != nullptr) {
            return entries_[n].output->Send(socket, static_cast<const char*>(bytes), length);
        }
        return platform::SendAll(socket, bytes, length, timeoutMs) < 0 ? platform::SendResult::kFailed
                                                                       : platform::SendResult::kSent;
    }

    // Wakes the thread that serves the entry's connection (ConnectionOutput::WakeServer).
    void WakeServer(std::size_t n) {
        if (n >= N) return;
        std::lock_guard<std::mutex> hold(LockOf(n));
        if (entries_[n].output != nullptr) entries_[n].output->WakeServer();
    }

    // Shuts the entry's socket down both ways, waking the thread that serves it; false when the
    // entry has none. The descriptor stays open for its owner to close.
    bool Shutdown(std::size_t n) {
        if (n >= N) return false;
        std::lock_guard<std::mutex> hold(LockOf(n));
        const platform::SocketHandle socket = entries_[n].socket.load(std::memory_order_acquire) - 1;
        if (socket == platform::kInvalidSocket) return false;
        platform::ShutdownSocket(socket);
        return true;
    }

private:
    // Striped for the large tables: a lock per entry would cost more than the table.
    static constexpr std::size_t kLocks = N < 4096 ? N : 4096;
    std::mutex& LockOf(std::size_t n) const { return locks_[n % kLocks]; }

    struct Entry {
        // Descriptor + 1, so that the zero-filled table means "no socket" everywhere.
        platform::AtomicCell<int> socket;
        // Read and written under the entry's lock only.
        ConnectionOutput* output;
    };
    Entry entries_[N]{};
    mutable std::mutex locks_[kLocks];
};
