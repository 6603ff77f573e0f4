// Instrument categories in kt090.card_type, and the registration of set-top boxes in zol.dev_list.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dataservice/many_rows_text.h"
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

// One box's registration among those a batch registers together (RegisterStbSerialNumbers).
struct StbRegistrationEntry {
    std::u16string serial;
    std::u16string remark;
    std::u16string softwareVersion;
    std::u16string ip;
    TxnResult result = TxnResult::kFailed;
};

// Registers the leading entries of `boxes` (serial numbers all different) as RegisterStbSerialNumber
// would one after another, with a few statements for all of them (reads and updates of at most
// SqlTransaction::kInListMost rows each): the read of their rows, of the new names that are
// taken, the update of the rows that come online (by id), of each distinct change of address and
// version, one insert of the new rows in their order. It stops before an entry
// whose statements depend on those before it: its serial has several rows, its new name is taken
// (the next free one is looked for alone), or may equal another new name by the table's collation.
// Under g_deviceRequestLock on g_dbZol, inside its caller's transaction.
ManyRowsOutcome RegisterStbSerialNumbers(const std::vector<StbRegistrationEntry*>& boxes);
