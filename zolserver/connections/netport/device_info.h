// What each platform device reported about itself (NetportDeviceInfo, the record of its
// connection: connections/net_device_connection.h), per platform connection number (0 to 1000:
// entry 0 like the others), read and written only through the accessors below under
// g_netportInfoLock.
#pragma once

#include <cstdint>
#include <string>

// An empty text empties the list; any other is appended.
void AppendNetportCategoryId(int connection, const std::u16string& text);
void AppendNetportCategoryName(int connection, const std::u16string& text);
void AppendNetportFunctionName(int connection, const std::u16string& text);
// Element `index` (from 0); empty when outside the list.
std::u16string GetNetportCategoryId(int connection, int index);
std::u16string GetNetportCategoryName(int connection, int index);
// The first function name; empty when there is none.
std::u16string GetNetportFunctionName(int connection);
int GetNetportCategoryCount(int connection);

// Converted to the system code page and cut to the field (never inside a character); an empty
// text clears the field.
void SetNetportDisplayName(int connection, const std::u16string& text);
void SetNetportSerial(int connection, const std::u16string& text);
void SetNetportVersion(int connection, const std::u16string& text);
void SetNetportIp(int connection, const std::u16string& text);
std::u16string GetNetportDisplayName(int connection);
std::u16string GetNetportSerial(int connection);
std::u16string GetNetportVersion(int connection);
std::u16string GetNetportIp(int connection);

void SetNetportDbId(int connection, std::int32_t id);
std::int32_t GetNetportDbId(int connection);

// The reset of a connection's record: empty lists, empty texts, database id 0.
void ResetNetportDeviceInfo(int connection);
