// Instrument categories in kt090.card_type, and the registration of set-top boxes in zol.dev_list.
#pragma once

#include <string>

// Inserts the card type or updates its name and function; under g_cardTypeLock on g_dbCardType.
// Texts are UTF-16. 1 stored, 0 failed.
int StoreInstrumentCategory(const std::u16string& typeId, const std::u16string& typeName,
                            const std::u16string& function);
// Under g_deviceRequestLock on g_dbZol. 1 registered, 0 failed.
int RegisterStbSerialNumber(const std::u16string& serial, const std::u16string& remark,
                            const std::u16string& softwareVersion, const std::u16string& ip);
// 1 stored or nothing to store, 0 failed.
int RegisterStbMacAddress(const std::u16string& serial, const std::u16string& mac);
