// Instrument categories in kt090.card_type, and the registration of set-top boxes in zol.dev_list.
#pragma once

#include <string>

#include "dataservice/txn_result.h"

// Inserts the card type when its id is new; a known id is confirmed only with the same name and
// function, and never changed (kFailed, with a log line). Under g_cardTypeLock on g_dbCardType.
// Texts are UTF-16. kDone or kFailed.
TxnResult StoreInstrumentCategory(const std::u16string& typeId, const std::u16string& typeName,
                                  const std::u16string& function);
// Under g_deviceRequestLock on g_dbZol. kDone or kFailed.
TxnResult RegisterStbSerialNumber(const std::u16string& serial, const std::u16string& remark,
                                  const std::u16string& softwareVersion, const std::u16string& ip);
// kDone, kNotFound when no row has the serial number (nothing is stored), or kFailed.
TxnResult RegisterStbMacAddress(const std::u16string& serial, const std::u16string& mac);
