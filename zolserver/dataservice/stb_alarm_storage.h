// The alarm blocks of set-top boxes in the `stb` database: the box's last alarm time in
// `alarm_stb` and one row per box and channel in `alarm_stb_chan`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dataservice/many_rows_text.h"
#include "dataservice/txn_result.h"

// The payload of an alarm block: a head word, the box's serial (20 bytes, ended by the first
// zero byte), the record count N (signed 32-bit) and N 18-byte channel records, little-endian.
constexpr std::size_t kStbAlarmHeadBytes = 28;
constexpr std::size_t kStbAlarmRecordBytes = 18;

// The serial an alarm block names, as the box sent it (GBK, at most 20 bytes); empty when the
// block is too short to hold one.
std::string StbAlarmSerial(std::string_view block);

// Stores the block under g_stbAlarmLock on g_dbStb: the box's row with the current local time,
// then the channel records, as if stored one by one in block order (a later record of a channel
// overwrites its values; a new channel's row takes its id where the channel first appears), in a
// few statements: one read of the box's rows, the updates of those that exist, the inserts of the
// others, several rows a statement. kDone when all of it is stored, kFailed (logged) on any
// failure; the statements that went through before a failure stay (in a batch's transaction,
// its caller rolls them back).
TxnResult StoreStbAlarmData(std::string_view block);

// One block among those a batch stores together (StoreStbAlarmBlocks).
struct StbAlarmEntry {
    std::string_view block;
    TxnResult result = TxnResult::kFailed;
};

// Stores the leading blocks of `blocks` as StoreStbAlarmData would one after another, with a few
// statements for all of them: one read of the boxes' rows, one update of their time, one insert
// of the new boxes, one read of their channels' rows, then their channels' updates and inserts,
// many rows a statement. It stops before a block of a box that may be one before it. Under
// g_stbAlarmLock on g_dbStb, inside its caller's transaction; a block that cannot be read fails
// with its line, and nothing of it is sent.
ManyRowsOutcome StoreStbAlarmBlocks(const std::vector<StbAlarmEntry*>& blocks);
