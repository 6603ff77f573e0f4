// The offline marks of departed devices that the database did not take (it was away): kept, each
// serial once, and written when it answers again, so that no device stays online in dev_list
// because the database was away when it left. Main thread only: the offline handlers keep and
// write them, the main loop tries them again while any is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "dataservice/txn_result.h"

// The offline mark of `serial` (system code page, not empty): the kept marks are written first;
// when the database is still away this one is kept too (kFailed, without a try of its own),
// otherwise it is written and kept when that fails. As SetDeviceOffline.
TxnResult MarkDeviceOffline(const std::string& serial);

// Writes the kept marks, oldest first, on a connection made afresh (a reconnect that fails ends
// the try without a statement, and so without a log line), but none of a serial that a live
// connection claims: the device came back, and its registration, which runs on this thread too,
// is what its row shows. Such a mark waits until the claim is given up. Stops at the first mark
// that fails. False when the database did not take them; the claimed ones stay kept either way.
bool WriteKeptOfflineMarks();
// Keeps the mark of `serial` to be written when the database answers again (one the batch that
// held it did not store).
void KeepOfflineMark(const std::string& serial);

// How long the main loop may wait for a message before the kept marks are due to be tried again;
// none when no mark is kept.
std::optional<std::chrono::milliseconds> KeptOfflineMarksWait();
// Tries the kept marks when they are due; the next try is due an interval later.
void WriteKeptOfflineMarksWhenDue();

std::size_t KeptOfflineMarkCount();
// Forgets them all (a test's clean start).
void ForgetKeptOfflineMarks();
