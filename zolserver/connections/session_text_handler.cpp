#include "connections/session_text_handler.h"

#include <atomic>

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
