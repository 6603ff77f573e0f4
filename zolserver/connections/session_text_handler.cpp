#include "connections/session_text_handler.h"

#include <atomic>

namespace {

std::atomic<SessionTextHandlerFactory> g_sessionTextHandlerFactory{nullptr};

}  // namespace

void SetSessionTextHandlerFactory(SessionTextHandlerFactory factory) {
    g_sessionTextHandlerFactory = factory;
}

SessionTextHandler* NewSessionTextHandler(ReplySink& replies) {
    SessionTextHandlerFactory factory = g_sessionTextHandlerFactory.load();
    return factory != nullptr ? factory(replies) : nullptr;
}
