// The alarm blocks of set-top boxes in the `stb` database: the box's last alarm time in
// `alarm_stb` and one row per box and channel in `alarm_stb_chan`.
#pragma once

#include <string>
#include <string_view>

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
// failure; the statements that went through before a failure stay.
TxnResult StoreStbAlarmData(std::string_view block);
