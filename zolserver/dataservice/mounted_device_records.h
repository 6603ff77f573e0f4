// The devices registered in zol.dev_list and their reported options in zol.dev_extern: the look-up
// of one by its row id, the registration of a platform device, and the online marks; all kept on
// g_dbMountedDevice under g_mountedDeviceLock.
#pragma once

#include <cstdint>
#include <string>

// Serial number, type and IP address of the dev_list row `id`; 1 found, 0 no row or a failure (the
// out texts then stay as they were).
int QueryRegisteredDevice(std::int64_t id, std::u16string& serial, std::u16string& type, std::u16string& ip);
// Inserts or refreshes the rows of the platform device that connection `connection` describes in
// its NetportDeviceInfo entry, whose database id (the device's extern id) and, for a new device,
// display name are set on the way. 1 or 0.
int RegisterMountedDevice(int connection);

// Marks the device with this serial number offline, and its reported options; 1 on success
// (also when no device has the serial), 0 on failure.
int SetDeviceOffline(const std::u16string& serial);
// Marks every online device offline; 1 or 0.
int SetAllDevicesOffline();
