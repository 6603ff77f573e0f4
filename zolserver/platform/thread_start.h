// Detached threads with a stack size of the caller's choice: the service runs one thread per
// connection, and the default stack of 8 MiB would bound the connections by address space.
#pragma once

#include <cstddef>

namespace platform {

// Room for the connection threads' own frames; their large buffers live on the heap. The
// sanitizers' instrumented frames need several times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionThreadStackBytes = 2u << 20;
#else
constexpr std::size_t kConnectionThreadStackBytes = 256u << 10;
#endif

using ThreadProc = void (*)(void* argument);

// Starts `proc(argument)` on a detached thread; false when the thread could not be created.
bool StartDetachedThread(ThreadProc proc, void* argument,
                         std::size_t stackBytes = kConnectionThreadStackBytes);

// Raises the soft limit of open descriptors to the hard limit; the new soft limit, or -1.
long RaiseOpenFileLimit();

}  // namespace platform
