// The service log, "ZolServerLOG.txt" beside the program: one line per call, in the system code page.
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

// The command line for a log line: its keywords as sent, its parameters masked, so that no
// password or other secret that a command carries reaches the log.
std::string MaskCommandLineForLog(std::string_view line);
