// The service log, "ZolServerLOG.txt" beside the program: one line per call, in the system code page.
// A line that is the same as the one before it is counted, not written again: the count follows
// as "... repeated N times", at most once a second while the line repeats, and before the next
// other line.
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

// Writes the count of the repeats of the last line that are not written yet (at the service's end).
void FlushLogRepeats();

// The command line for a log line: its keywords as sent, its parameters masked, so that no
// password or other secret that a command carries reaches the log.
std::string MaskCommandLineForLog(std::string_view line);
