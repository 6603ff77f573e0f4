// The relay's one reporting channel: every message becomes one information entry in the
// system log under the name "Pontrel", and goes where the installed RelayEnvironment says too
// (standard error, a test's sink).
#pragma once
#include <string>

// printf-style; the text is formatted at its full length, never cut.
void LogRelayEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Client-supplied text (a request resource, a host) made safe for one log line: control
// bytes and backslashes become \xNN escapes.
std::string EscapeLogText(const std::string& text);
