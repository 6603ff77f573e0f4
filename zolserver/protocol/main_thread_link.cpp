#include "protocol/main_thread_link.h"

// The service host records the main thread here; its own definition takes the place of this one
// where it is linked in.
__attribute__((weak)) platform::ThreadId g_mainThreadId = 0;
