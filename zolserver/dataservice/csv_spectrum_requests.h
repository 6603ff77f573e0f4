// The spectrum of a KT310 CSV history upload: the check of the file's spectrum settings against
// those the upload's autotest project prescribes, and the request that stores the trace (44).
#pragma once

#include <string>

#include "dataservice/txn_result.h"

// 1 when the file's settings agree with the stored ones of the project the upload was admitted
// for (also when the project prescribes none), 0 when one differs or the check cannot run. Takes
// g_deviceRequestLock itself; runs on the connection's receive thread.
int CheckSpectrumSettings(int n);

// The part before the first blank; empty without a blank.
std::u16string TextBeforeBlank(const std::u16string& text);
// The part before the first blank joined to the upper-cased part after it ("3 kHz": "3KHZ");
// empty without a blank.
std::u16string SplitValueAndUnit(const std::u16string& text);

// Request 44 for connection n (the caller holds g_deviceRequestLock).
TxnResult StoreSpectrum(int n);
