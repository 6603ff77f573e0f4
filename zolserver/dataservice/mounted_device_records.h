// The devices registered in zol.dev_list and their reported options in zol.dev_extern: the look-up
// of one by its row id, the registration of a platform device, and the online marks; all kept on
// g_dbMountedDevice under g_mountedDeviceLock.
#pragma once

#include <cstdint>
#include <string>

#include "dataservice/txn_result.h"

class CDatabase;

// Serial number, type and IP address of the dev_list row `id`: kDone, kNotFound when there is no
// such row, or kFailed (the out texts then stay as they were).
TxnResult QueryRegisteredDevice(std::int64_t id, std::u16string& serial, std::u16string& type,
                                std::u16string& ip);
// Inserts or refreshes the rows of the platform device that connection `connection` describes in
// its NetportDeviceInfo entry, whose database id (the device's extern id) and, for a new device,
// display name are set on the way. kDone or kFailed.
TxnResult RegisterMountedDevice(int connection);

// Marks the device with this serial number offline, and its reported options: kDone, kNotFound
// when no device has the serial, or kFailed.
TxnResult SetDeviceOffline(const std::u16string& serial);
// The same on another connection to zol (a batch's, whose transaction may hold the device's row),
// whose lock the caller holds.
TxnResult SetDeviceOfflineOn(CDatabase& zol, bool (*reconnect)(), const std::u16string& serial);
// Marks every online device offline; kDone or kFailed.
TxnResult SetAllDevicesOffline();
