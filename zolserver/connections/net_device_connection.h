// What one platform-device connection keeps: what the device reported about itself, read and
// written through the accessors of connections/netport/device_info.h under g_netportInfoLock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NetportDeviceInfo {
    std::vector<std::u16string> categoryIds;
    std::vector<std::u16string> categoryNames;
    std::vector<std::u16string> functionNames;
    char displayName[50]{};  // system code page, NUL-terminated
    char serial[20]{};
    char version[30]{};
    char ip[20]{};
    std::int32_t dbId = 0;

    bool operator==(const NetportDeviceInfo&) const = default;
};

struct NetDeviceConnection {
    NetportDeviceInfo netportDeviceInfo{};

    // Under g_netportInfoLock, as the accessors.
    void Reset(int n);
    bool operator==(const NetDeviceConnection&) const = default;
};
