// What a test may replace in the relay, gathered in one object: the program installs its own at
// start, and a test installs one for its length through ScopedRelayEnvironment, which puts the
// previous one back however the test ends (a failed assertion included).
//
// The relay's threads read the installed environment without a lock, so install and restore it
// only while no server runs: the program before its first thread, a test around its servers.
// Until anything is installed the defaults below hold.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct RelayEnvironment {
    // Added to every tick of GetTickCount, so that a test can place the wrap of the 32-bit count
    // inside a short run.
    uint32_t tickBias = 0;
    // Every log message is copied to standard error as well.
    bool logToStderr = false;
    // A further receiver of every log message (tests read the log through it); none when empty.
    std::function<void(const std::string&)> logSink;
};

const RelayEnvironment& CurrentRelayEnvironment();

class ScopedRelayEnvironment {
public:
    explicit ScopedRelayEnvironment(RelayEnvironment environment);
    ~ScopedRelayEnvironment();
    ScopedRelayEnvironment(const ScopedRelayEnvironment&) = delete;
    ScopedRelayEnvironment& operator=(const ScopedRelayEnvironment&) = delete;

private:
    const RelayEnvironment m_environment;
    const RelayEnvironment* const m_pPrevious;
};
