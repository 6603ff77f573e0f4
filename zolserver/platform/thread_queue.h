// Per-thread FIFO message queues, in the manner of window-system thread messages: any thread posts
// to a thread id, the owner blocks in GetThreadMessage, WM_QUIT ends its loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_cell.h"
#include "platform/notice.h"

namespace platform {

using ThreadId = std::uint32_t;

constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_USER = 0x0400;

// Counts a message against its poster's bound for as long as it is not served: made with the
// poster's counter, which it raises by one; lowered again (waking who waits on the counter, then
// giving the poster's notice, when it has one) when the receiver releases it after serving or
// dropping the message, or when the message is freed unserved (a failed post, a queue that goes).
// A copy counts nothing.
class InFlightToken {
public:
    InFlightToken() = default;
    explicit InFlightToken(AtomicCell<std::uint32_t>& count, Notice released = {});
    InFlightToken(const InFlightToken&) {}
    InFlightToken(InFlightToken&& other) noexcept : count_(other.count_), released_(other.released_) {
        other.count_ = nullptr;
    }
    InFlightToken& operator=(const InFlightToken& other);
    InFlightToken& operator=(InFlightToken&& other) noexcept;
    ~InFlightToken() { Release(); }

    // Once per token; what the receiver calls when the work is over. A const message can be
    // released: the count is the poster's, not part of the message's value.
    void Release() const;
    bool counts() const { return count_ != nullptr; }

private:
    mutable AtomicCell<std::uint32_t>* count_ = nullptr;
    Notice released_;
};

struct ThreadMessage {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::uint64_t lParam = 0;
    // The message's own copy of its data; it is freed with the message.
    std::string payload;
    // The generation of the connection that the work belongs to, as the poster saw it: the
    // receiver drops work whose connection has ended since. 0 when the poster gave none.
    std::uint32_t generation = 0;
    // Set by a poster whose work is bounded (a connection's requests in flight).
    InFlightToken inFlight;
};

// A queue holds at most this many messages; a post to a full queue fails (WM_QUIT excepted,
// so that a stop request is never lost).
constexpr std::size_t kThreadQueueCapacity = 10000;

// A small process-wide number for the calling thread (never 0).
ThreadId CurrentThreadId();

// Creates the calling thread's queue when it has none; posts to a thread without a queue fail.
void EnsureThreadQueue();

// False when the thread has no queue or its queue is full. The payload is moved into the
// message only when the post succeeds; after a failure the caller still owns it.
bool PostThreadMessage(ThreadId thread, std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam,
                       std::string&& payload);
bool PostThreadMessage(ThreadId thread, std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam);
// The same for a message built by the caller (with its generation); after a failure the caller
// still owns it.
bool PostThreadMessage(ThreadId thread, ThreadMessage&& message);

// How many messages wait in `thread`'s queue now; 0 when it has none.
std::size_t QueuedMessages(ThreadId thread);

// Gives `notice` once, on the thread that takes the messages, as soon as its queue holds fewer
// than `below` messages (at once, on the calling thread, when it does already). A later call
// replaces a notice not given yet.
void NotifyWhenQueueBelow(ThreadId thread, std::size_t below, Notice notice);

// Blocks until a message arrives on the calling thread's queue. Returns false for WM_QUIT.
bool GetThreadMessage(ThreadMessage& out);

// The same with a time limit: kTimeout, with `out` untouched, when no message came within `wait`.
enum class MessageWait { kMessage, kQuit, kTimeout };
MessageWait GetThreadMessageFor(ThreadMessage& out, std::chrono::milliseconds wait);

// Without waiting: moves the messages at the front of the calling thread's queue onto the end of
// `out` for as long as `accept` takes them, at most `most`; the first one it refuses stays at the
// front. How many were taken.
std::size_t TakeThreadMessagesWhile(std::vector<ThreadMessage>& out, std::size_t most,
                                    const std::function<bool(const ThreadMessage&)>& accept);

}  // namespace platform
