// What every command handler shares: the dispatch tables, taking text parameters, the registration
// precondition and handing work to the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/request_codes_and_replies.h"
#include "protocol/command_codes.h"
#include "protocol/command_dictionary.h"

class CNetCmd_KP;

// A handler runs one parsed command on the receive thread of its connection and tells whether it
// succeeded; `line` is the received command line with its CR LF.
using CommandHandler = bool (*)(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);

constexpr std::uint32_t kWebHandlerBase = 20002;  // codes 20002 to 20209
constexpr std::size_t kWebHandlerCount = 208;
constexpr std::uint32_t kDeviceHandlerBase = 20302;  // codes 20302 to 20502
constexpr std::size_t kDeviceHandlerCount = 201;

// The handlers by code; an empty entry sends its code down the default path (forward to the
// attached NETPORT device, else fail without a reply).
extern std::array<CommandHandler, kWebHandlerCount> g_webCommandHandlers;
extern CommandHandler g_setInstrumentClassHandler;  // 20301
extern std::array<CommandHandler, kDeviceHandlerCount> g_deviceCommandHandlers;

// The table entry of a code, null outside the tables.
CommandHandler* FindCommandHandlerSlot(std::uint32_t code);

// Writes "ZolServer(<tag>) <message>" with printf arguments (the message is program text).
void WriteCommandLog(const ZolCommandInfo& info, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Sends a reply on the interpreter's endpoint (SendAnswer); true only when every byte went out.
// Without an endpoint nothing is sent, and the tag's network line is written when the host has no
// network.
bool SendCommandReply(CNetCmd_KP& interpreter, const ZolCommandInfo& info, const char* reply, int length);

// Sends the failure word of the command's family and returns false.
bool ReplyCommandFailure(CNetCmd_KP& interpreter, const ZolCommandInfo& info);

// Takes the text parameters in order with the checks of every handler: the list is not empty, its
// count is one of `counts`, each text is shorter in bytes than its limit. On a failure: the log
// line, the family's failure word, false. `limits` holds one limit per position of the largest count.
bool TakeTextParameters(CNetCmd_KP& interpreter, const ZolCommandInfo& info,
                        const ScpiParsedCommandRecord& command, std::initializer_list<std::size_t> counts,
                        std::initializer_list<std::size_t> limits, std::vector<std::string>& texts);

// Hands work for the interpreter's own connection to the main thread, with the connection's
// generation. After a successful post: waits briefly, true, nothing sent.
// After a failed post: the log line, "#110", the long wait, false.
bool PostCommandWork(CNetCmd_KP& interpreter, const ZolCommandInfo& info, std::uint32_t message,
                     std::uint64_t wParam, std::uint64_t lParam, std::string&& payload);
// The same with the handler's own failure line (UTF-8 program text, already filled in).
bool PostCommandWorkOr(CNetCmd_KP& interpreter, const ZolCommandInfo& info, std::uint32_t message,
                       std::uint64_t wParam, std::uint64_t lParam, std::string&& payload,
                       const std::string& failureLine);
bool PostDeviceRequest(CNetCmd_KP& interpreter, const ZolCommandInfo& info, std::uint32_t requestCode);
