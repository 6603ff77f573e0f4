/*
 * Keeps the process-wide Environment as a constant shared object behind a mutex. Installing swaps
 * the pointer, so a reader keeps the object it fetched, unchanged, for as long as it holds it.
 */
#include "platform/environment.h"

#include <mutex>

namespace platform {
namespace {

struct Current {
    std::mutex mutex;
    std::shared_ptr<const Environment> environment = std::make_shared<const Environment>();
};

// Never destroyed: threads that the process does not join may read it while the process ends.
Current& TheCurrent() {
    static Current* current = new Current();
    return *current;
}

// After the swap, next holds the old environment, which is returned and so released outside the
// lock.
std::shared_ptr<const Environment> Exchange(std::shared_ptr<const Environment> next) {
    Current& current = TheCurrent();
    std::lock_guard<std::mutex> hold(current.mutex);
    current.environment.swap(next);
    return next;
}

}  // namespace

std::shared_ptr<const Environment> CurrentEnvironment() {
    Current& current = TheCurrent();
    std::lock_guard<std::mutex> hold(current.mutex);
    return current.environment;
}

void InstallEnvironment(Environment environment) {
    Exchange(std::make_shared<const Environment>(std::move(environment)));
}

ScopedEnvironment::ScopedEnvironment(Environment environment)
    : previous_(Exchange(std::make_shared<const Environment>(std::move(environment)))) {}

// Puts back what the constructor found, so nested scopes must end in reverse order.
ScopedEnvironment::~ScopedEnvironment() { Exchange(std::move(previous_)); }

}  // namespace platform
