#include "connections/session_text_handler.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<SessionTextHandlerFactory> g_sessionTextHandlerFactory{nullptr};

}  // namespace

SessionTextHandlerFactory SetSessionTextHandlerFactory(SessionTextHandlerFactory factory) {
    return g_sessionTextHandlerFactory.exchange(factory);
}

SessionTextHandler* NewSessionTextHandler(ReplySink& replies) {
    SessionTextHandlerFactory factory = g_sessionTextHandlerFactory.load();
    return factory != nullptr ? factory(replies) : nullptr;
}

void ReplySink::HoldOff(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
