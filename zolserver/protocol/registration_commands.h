// The classification and registration commands (20301 to 20303) and the attribute commands
// (20304 to 20313) of the instruments and set-top boxes.
#pragma once

#include <cstdint>
#include <string>

#include "connections/kt310_connection.h"  // g_onlineSerialLock
#include "protocol/command_executor.h"

// The handlers, named as their codes are.
namespace handlers {
bool CmdSetInstrumentClass(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdRegisterSerialNumber(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
bool CmdCalibrateDateTime(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
// One handler serves the eight attribute commands; the command's code picks its member.
bool CmdSendDeviceAttribute(CNetCmd_KP& interpreter, ScpiParsedCommandRecord& command, const char* line);
}  // namespace handlers

// What a "#110" of the main thread takes back of what the command recorded for its request, so
// that the same command again does its work again rather than meet the "#111" shortcut.
// The payload of the first registration's request: its failure leaves the connection unregistered
// with its serial claim released; a failed re-registration keeps the first registration's state.
constexpr const char* kFirstRegistrationPayload = "1";
void ForgetInstrumentCategory(int connectionNumber);
void ForgetInstrumentRegistration(int connectionNumber, const std::string& payload);
// The set-top box's registration marks its first registration in the message's wParam; only
// that one's "#110" leaves the box unregistered with its serial number free.
constexpr std::uint64_t kFirstStbRegistration = 1;
void ForgetStbRegistration(int boxNumber, std::uint64_t mark);
// `requestCode` 8 to 15: the attribute request whose values and flag are taken back.
void ForgetDeviceAttribute(int connectionNumber, int requestCode);
