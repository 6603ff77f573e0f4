// The online marks of the devices registered in zol.dev_list, kept on g_dbMountedDevice under
// g_mountedDeviceLock.
#pragma once

#include <string>

// Marks the device with this serial number offline, and its reported options; 1 on success
// (also when no device has the serial), 0 on failure.
int SetDeviceOffline(const std::u16string& serial);
// Marks every online device offline; 1 or 0.
int SetAllDevicesOffline();
