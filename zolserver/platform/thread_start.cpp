#include "platform/thread_start.h"

#include <pthread.h>
#include <sys/resource.h>

#include <climits>
#include <new>

namespace platform {

namespace {

struct ThreadStart {
    ThreadProc proc;
    void* argument;
};

void* RunThread(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.proc(start.argument);
    return nullptr;
}

}  // namespace

bool StartDetachedThread(ThreadProc proc, void* argument, std::size_t stackBytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackBytes = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attributes, stackBytes);
    auto* start = new (std::nothrow) ThreadStart{proc, argument};
    bool started = false;
    if (start != nullptr) {
        pthread_t thread;
        started = pthread_create(&thread, &attributes, RunThread, start) == 0;
        if (!started) delete start;
    }
    pthread_attr_destroy(&attributes);
    return started;
}

long RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    constexpr rlim_t kLargest = static_cast<rlim_t>(LONG_MAX);
    return static_cast<long>(limit.rlim_cur > kLargest ? kLargest : limit.rlim_cur);
}

}  // namespace platform
