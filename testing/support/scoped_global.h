// A global's value for the life of a scope, and the one it had before put back at the scope's end,
// whatever way the test ends: what ScopedEnvironment (platform/environment.h) does for the
// environment, for the globals that lie outside it (a loaded dictionary, an installed factory,
// a table's entry). Scopes end in the reverse order of their start.
#pragma once

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace testing_support {

template <class T>
class ScopedGlobal {
public:
    // The global keeps its value; the test may change it, the scope's end undoes that.
    explicit ScopedGlobal(T& global)
        : restore_([&global, saved = global]() mutable { global = std::move(saved); }) {}
    // The global takes `value` for the scope's life.
    ScopedGlobal(T& global, T value) : ScopedGlobal(global) { global = std::move(value); }
    // A global that only its setter reaches, which gives back the value it replaces.
    ScopedGlobal(T (*set)(T), T value)
        : restore_([set, saved = set(std::move(value))]() mutable { set(std::move(saved)); }) {}
    ~ScopedGlobal() { restore_(); }
    ScopedGlobal(const ScopedGlobal&) = delete;
    ScopedGlobal& operator=(const ScopedGlobal&) = delete;

private:
    std::function<void()> restore_;
};

// The same for a variable of the process environment: set (or, with no value, unset) for the
// scope's life, and as it was before at its end.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        if (const char* before = ::getenv(name_.c_str())) saved_ = before;
        Set(value);
    }
    ~ScopedEnvironmentVariable() { Set(saved_); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

    void Set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace testing_support
