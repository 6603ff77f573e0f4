// The service log, "ZolServerLOG.txt" beside the program: one line per call, in the system code page.
// A line that is the same as the one before it is counted, not written again: the count follows
// as "... repeated N times", at most once a second while the line repeats, and before the next
// other line. A failure that repeats across requests, with other lines between its times, is
// counted too (WriteFailureLog).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

// `format` is program text (UTF-8 in our sources) and is turned into GBK before it is filled in;
// %s arguments are GBK texts (device text, settings) and are written byte for byte.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The product word and an operation tag head the line: "ZolServer(" tag ") " then the message.
void WriteTaggedLogV(const char* tag, const char* format, va_list args);
void WriteTaggedLog(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A message that is already in GBK, written as it stands.
void WriteLogGbk(std::string_view gbkMessage);

// The line of a failure that may repeat across requests (a database that refuses every write
// fails every upload alike), whatever is logged between its times: written the first time; the
// same line again within a minute of its last time is counted, not written, and is written again
// with its count after it ("... repeated N times", as for repeated lines) at most once a second.
// False when the line was counted, not written: the caller then leaves out what it would have
// written beside it (the values it could not store).
bool WriteFailureLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool WriteFailureLogGbk(std::string_view gbkMessage);

// The line of a refusal or yield that a flood of connections repeats, each time naming another
// peer's address: `key` tells its kind (the line less the address, say). Written the first time;
// while the kind comes again within a minute of its last time it is counted with the addresses it
// came from, and written again (naming its latest address) at most once a second, followed by
// "... repeated N times from M addresses".
void WriteFloodLog(std::string_view key, std::string_view address, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the counts of repeats that are not written yet (at the service's end).
void FlushLogRepeats();

// The command line for a log line: its keywords as sent, its parameters masked, so that no
// password or other secret that a command carries reaches the log.
std::string MaskCommandLineForLog(std::string_view line);
