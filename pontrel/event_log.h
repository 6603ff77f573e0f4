// The relay's one reporting channel: every message becomes one information entry in the
// system log under the name "Pontrel".
#pragma once
#include <functional>
#include <string>

// printf-style; the text is formatted at its full length, never cut.
void LogRelayEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Client-supplied text (a request resource, a host) made safe for one log line: control
// bytes and backslashes become \xNN escapes.
std::string EscapeLogText(const std::string& text);

// Copies every message to standard error as well (set by the program when asked to).
void SetRelayLogToStderr(bool on);

// A second sink for in-process tests; an empty function removes it.
void SetRelayLogSink(std::function<void(const std::string&)> sink);
