/*
 * Gives a thread a message queue that others post to by thread number. A process-wide registry
 * maps numbers to shared queues: a post finds the queue under the registry's lock, lets that go,
 * then appends under the queue's own lock. The owner reaches the same queue through a thread-local
 * holder, which removes it from the registry when the thread ends.
 */
#include "platform/thread_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/cell_wait.h"

namespace platform {

InFlightToken::InFlightToken(AtomicCell<std::uint32_t>& count, Notice released)
    : count_(&count), released_(released) {
    // Raised before the message is posted; if the post fails, destroying the message lowers it
    // again.
    count.fetch_add(1);
}

InFlightToken& InFlightToken::operator=(const InFlightToken& other) {
    // Takes nothing from `other`, as with copy construction: two tokens holding one count would
    // lower it twice.
    if (this != &other) Release();
    return *this;
}

InFlightToken& InFlightToken::operator=(InFlightToken&& other) noexcept {
    if (this != &other) {
        Release();
        count_ = other.count_;
        released_ = other.released_;
        other.count_ = nullptr;
    }
    return *this;
}

void InFlightToken::Release() const {
    AtomicCell<std::uint32_t>* count = count_;
    // Cleared before the count is lowered, so a later Release or the destructor finds nothing to
    // do.
    count_ = nullptr;
    if (count == nullptr) return;
    DecrementAndWake(*count);
    released_.Give();
}

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ThreadMessage> messages;
    // Given once the queue holds fewer than `drainedBelow` messages.
    Notice drained;
    std::size_t drainedBelow = 0;
};

// Takes the first message; the drain notice that is due goes to `due`, to be given outside the
// lock.
void TakeFirst(Queue& queue, ThreadMessage& out, Notice& due) {
    // The caller holds the queue's lock and has made sure that a message is there.
    out = std::move(queue.messages.front());
    queue.messages.pop_front();
    // With `drainedBelow` 4 and ten messages queued, the seventh take leaves three and makes the
    // notice due. Clearing it keeps the eighth from giving it again.
    if (!queue.drained.empty() && queue.messages.size() < queue.drainedBelow) {
        due = queue.drained;
        queue.drained = {};
    }
}

// Queues by owner; an entry lives from EnsureThreadQueue to the end of its thread.
struct Registry {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::shared_ptr<Queue>> queues;
};

Registry& TheRegistry() {
    // Never destroyed: threads may still post while static destructors run.
    static Registry* registry = new Registry;
    return *registry;
}

std::shared_ptr<Queue> FindQueue(ThreadId thread) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(thread);
    // The shared pointer keeps the queue alive for the caller even if its thread ends right after
    // the lock is released.
    return it == r.queues.end() ? nullptr : it->second;
}

// Owns the calling thread's queue; unregisters it when the thread ends, so later posts fail
// and what was still queued is freed.
struct OwnQueue {
    std::shared_ptr<Queue> queue;
    ThreadId owner = 0;
    ~OwnQueue() {
        if (!queue) return;
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // The `queue` member still holds the queue here, so its messages are freed only after this
        // body ends and the registry lock is gone.
        r.queues.erase(owner);
    }
};

thread_local OwnQueue t_ownQueue;

}  // namespace

ThreadId CurrentThreadId() {
    static std::atomic<ThreadId> next{1};
    thread_local ThreadId id = next.fetch_add(1);
    return id;
}

void EnsureThreadQueue() {
    if (t_ownQueue.queue) return;
    auto queue = std::make_shared<Queue>();
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    t_ownQueue.owner = CurrentThreadId();
    r.queues[t_ownQueue.owner] = queue;
    t_ownQueue.queue = std::move(queue);
}

bool PostThreadMessage(ThreadId thread, ThreadMessage&& message) {
    std::shared_ptr<Queue> queue = FindQueue(thread);
    if (!queue) return false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // WM_QUIT is let past a full queue: a stop request must never be lost.
        if (message.message != WM_QUIT && queue->messages.size() >= kThreadQueueCapacity) return false;
        // Nothing is moved before this point, so both refusals above leave the message whole for
        // the caller.
        queue->messages.push_back(std::move(message));
    }
    // Waking one is enough, as only the owning thread waits on a queue.
    queue->ready.notify_one();
    return true;
}

bool PostThreadMessage(ThreadId thread, std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam,
                       std::string&& payload) {
    ThreadMessage m;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.payload = std::move(payload);
    if (PostThreadMessage(thread, std::move(m))) return true;
    // The refused message still holds the payload; it goes back so that the caller can retry with
    // the same string.
    payload = std::move(m.payload);
    return false;
}

bool PostThreadMessage(ThreadId thread, std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam) {
    return PostThreadMessage(thread, message, wParam, lParam, std::string());
}

std::size_t QueuedMessages(ThreadId thread) {
    std::shared_ptr<Queue> queue = FindQueue(thread);
    if (!queue) return 0;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->messages.size();
}

void NotifyWhenQueueBelow(ThreadId thread, std::size_t below, Notice notice) {
    std::shared_ptr<Queue> queue = FindQueue(thread);
    if (queue) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Checked and recorded under the lock that takers hold, so the queue cannot drain
        // unnoticed in between.
        if (queue->messages.size() >= below) {
            queue->drained = notice;
            queue->drainedBelow = below;
            return;
        }
    }
    // Also reached when the thread has no queue, so nobody is left waiting for one that has ended.
    notice.Give();
}

bool GetThreadMessage(ThreadMessage& out) {
    EnsureThreadQueue();
    Queue& queue = *t_ownQueue.queue;
    Notice due;
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.ready.wait(lock, [&] { return !queue.messages.empty(); });
        TakeFirst(queue, out, due);
    }
    // Given without the lock, since the notice runs outside code that may use this queue, whose
    // mutex is not re-entrant.
    due.Give();
    return out.message != WM_QUIT;
}

MessageWait GetThreadMessageFor(ThreadMessage& out, std::chrono::milliseconds wait) {
    EnsureThreadQueue();
    Queue& queue = *t_ownQueue.queue;
    Notice due;
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        if (!queue.ready.wait_for(lock, wait, [&] { return !queue.messages.empty(); }))
            return MessageWait::kTimeout;
        TakeFirst(queue, out, due);
    }
    due.Give();
    return out.message != WM_QUIT ? MessageWait::kMessage : MessageWait::kQuit;
}

std::size_t TakeThreadMessagesWhile(std::vector<ThreadMessage>& out, std::size_t most,
                                    const std::function<bool(const ThreadMessage&)>& accept) {
    EnsureThreadQueue();
    Queue& queue = *t_ownQueue.queue;
    Notice due;
    std::size_t taken = 0;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        // `accept` runs under the queue's lock, so it must not post to this queue or ask for its
        // length. The limit is tested first, so it is not called for a message beyond `most`.
        while (taken < most && !queue.messages.empty() && accept(queue.messages.front())) {
            ThreadMessage& next = out.emplace_back();
            TakeFirst(queue, next, due);
            ++taken;
        }
    }
    due.Give();
    return taken;
}

}  // namespace platform
