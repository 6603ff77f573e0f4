/*
 * Names the call and both threads on stderr, flushes because abort need not do so, and ends the
 * process.
 */
#include "platform/thread_check.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void WrongThread(const char* call, ThreadId server, ThreadId caller) {
    std::fprintf(stderr, "thread check: %s called on thread %u; thread %u serves it\n", call,
                 static_cast<unsigned>(caller), static_cast<unsigned>(server));
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform
