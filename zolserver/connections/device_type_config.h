// The device types the service knows (kt090.card_type) and the listen ports of the OTDR and SLM
// families of remote network devices (kt090.client_setup), read on connection 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/db_connections.h"
#include "platform/sync.h"

struct CardTypeLists {
    std::vector<std::uint32_t> ids;
    std::vector<std::u16string> names;      // in capitals A-Z
    std::vector<std::u16string> functions;  // in small letters a-z
};

// All three guarded by g_deviceTypeConfigLock, which every reader holds too.
extern CardTypeLists g_cardTypes;
extern char g_otdrDevicePort[10];
extern char g_slmDevicePort[10];

enum DeviceTypeConfigMode : int {
    kLoadCardTypes = 0,
    kReadOtdrPort = 1,
    kReadSlmPort = 2,
    kCheckDeviceType = 3,
};

// Takes g_deviceTypeConfigLock, then g_deviceRequestLock, for the whole call. `deviceType`
// (decimal digits) is read by mode 3 only.
bool QueryDeviceTypeConfig(int mode, const std::u16string& deviceType);
bool LoadCardTypes();
bool LoadOtdrDevicePort();
bool LoadSlmDevicePort();

// Sets a port text under g_deviceTypeConfigLock (the callers' fallback after a failed read).
void SetDevicePortText(char (&port)[10], const char* text);
// A copy of a port text, read under the lock.
std::string GetDevicePortText(const char (&port)[10]);
