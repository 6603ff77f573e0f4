#include "relay_environment.h"

#include <atomic>

namespace {
const RelayEnvironment g_defaults;
std::atomic<const RelayEnvironment*> g_installed{&g_defaults};
}  // namespace

const RelayEnvironment& CurrentRelayEnvironment() { return *g_installed.load(std::memory_order_acquire); }

ScopedRelayEnvironment::ScopedRelayEnvironment(RelayEnvironment environment)
    : m_environment(std::move(environment)),
      m_pPrevious(g_installed.exchange(&m_environment, std::memory_order_acq_rel)) {}

ScopedRelayEnvironment::~ScopedRelayEnvironment() {
    g_installed.store(m_pPrevious, std::memory_order_release);
}
