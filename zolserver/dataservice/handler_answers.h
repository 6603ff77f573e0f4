// How the main thread's handlers answer and log: every answer goes through SendAnswer
// (connections/answers.h) with the failure line of its kind; confirms are "#111" or "#110".
#pragma once

#include <string_view>

#include "connections/answers.h"

// What an answer is, which picks the line that a failed send writes.
enum class AnswerKind {
    kConfirm,    // "#111\r\n" of a confirm or status answer
    kError,      // "#110\r\n"
    kData,       // a data block
    kEmptyData,  // the "#111\r\n" of an empty data answer
    kText,       // a text for a Web client (the ping result)
};

// Sends the answer; a failure logs the tag's line of the kind with the error code and, when the
// host has no network, the network line. Nothing else changes: the handler goes on as after a
// sent answer.
void SendHandlerAnswer(const AnswerPeer& to, const char* tag, std::string_view answer, AnswerKind kind);
// "#111\r\n" when `success`, else "#110\r\n".
void SendConfirm(const AnswerPeer& to, const char* tag, bool success);

// Writes "ZolServer(<tag>) <message>" (UTF-8 program text, written as it stands).
void WriteHandlerLog(const char* tag, const char* message);
// The same for a failure that may repeat across requests (core/log.h WriteFailureLog): false when
// it was counted, not written.
bool WriteHandlerFailureLog(const char* tag, const char* message);
