// The device database request service: each request code is one transaction against the kt090,
// zol, site and ds_data databases, run on the caller's thread under g_deviceRequestLock.
#pragma once

#include <cstdint>

#include "core/request_codes_and_replies.h"
#include "dataservice/txn_result.h"

// The TYPE word of a request code ("TYPE_DEVIDN_EXTERNLIST"); "" outside 0 to 65.
const char* DeviceRequestTypeWord(int code);

// Runs one request: kDone (also when there was nothing to do), kFailed, or kNotFound for a code
// outside 0 to 65. `value` is the KT310 connection number for codes 7 to 65.
TxnResult ExecuteDeviceRequest(int code, int value);
