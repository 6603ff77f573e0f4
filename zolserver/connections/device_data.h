// What the received-data handlers of both device kinds share: their log line of a command text and
// their "#110".
#pragma once

#include <string_view>

class CNetWork_KP;

enum class DeviceData { kKT310, kStb };

// The first line of `text`, its parameters masked (a login carries a password).
void LogDeviceCommandText(DeviceData kind, std::string_view text);
// "#110"; a failed send is logged with the answer's number.
void AnswerDeviceFailure(CNetWork_KP& endpoint, DeviceData kind, int number);
