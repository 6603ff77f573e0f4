// The registration requests of the KT310-listener instruments (codes 7 to 15): the device's row in
// zol.dev_list, found by its serial number, and its attribute row (item 3000) in zol.dev_extern.
#pragma once

#include "dataservice/txn_result.h"

constexpr int DEV_EXTERN_ITEM_INSTRUMENT = 3000;

// Runs request `code` (7 to 15) for connection `n` (1 to 1000); the caller holds
// g_deviceRequestLock. kNotFound for another code.
TxnResult RunDeviceRegistrationRequest(int code, int n);
