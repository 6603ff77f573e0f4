#include "event_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "relay_environment.h"

namespace {
// One message at a time reaches standard error and the sink, whole and in order.
std::mutex g_sinkLock;
}  // namespace

void LogRelayEvent(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return;
    }
    std::string text(static_cast<size_t>(length), '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    // Each message opens and closes its own handle, so any thread may log at any time.
    openlog("Pontrel", LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_INFO, "%s", text.c_str());
    closelog();

    const RelayEnvironment& environment = CurrentRelayEnvironment();
    std::lock_guard<std::mutex> lock(g_sinkLock);
    if (environment.logToStderr) fprintf(stderr, "Pontrel: %s\n", text.c_str());
    if (environment.logSink) environment.logSink(text);
}

std::string EscapeLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
