#include "core/main_thread.h"

std::atomic<platform::ThreadId> g_mainThreadId{0};
