/*
 * Checks the history tables of one connection: that clearing one section leaves another alone,
 * that clearing the content flags spares the upload-failed byte, and that a fresh set reads as
 * empty and holds only zero bytes. The Fill and Empty helpers walk whole records, so one column
 * that was missed is enough to fail a test.
 */
#include "history/history_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace {

template <std::size_t N>
void Fill(TextColumns<N>& record) {
    for (TextList& column : record.columns) column.push_back(u"x");
}
template <std::size_t N>
bool Empty(const TextColumns<N>& record) {
    for (const TextList& column : record.columns) {
        if (!column.empty()) return false;
    }
    return true;
}
bool Empty(const CsvHeaderRecord& record) {
    // Reads through the const index, so a header that was never set passes, and so does one whose
    // fields were created but hold no text.
    for (std::size_t f = 0; f < kCsvHeaderFieldCount; ++f) {
        if (!record[CsvHeaderField(f)].empty()) return false;
    }
    return true;
}
template <std::size_t C, std::size_t M>
bool Empty(const BlockColumnsRecord<C, M>& record) {
    return record.channelRows.empty() && record.measureRows.empty() && Empty(record.channelInfo) &&
           Empty(record.measures);
}

TEST(HistoryRecordTables, ClearLeavesOtherSectionsAlone) {
    auto t = std::make_unique<CsvHistoryTables>();
    Fill(t->tilts);
    ClearCsvSpectrum(*t);
    ClearCsvChannelScan(*t);
    EXPECT_FALSE(Empty(t->tilts));
    ClearCsvTilt(*t);
    EXPECT_TRUE(Empty(t->tilts));
}

TEST(HistoryRecordTables, ClearContentFlagsKeepsTheUploadFailedByte) {
    auto t = std::make_unique<CsvHistoryTables>();
    // All 16 bytes start at 1, so a byte 15 that was cleared by mistake shows as 0.
    for (auto& flag : t->csvContentFlags) flag.store(1);
    ClearCsvContentFlags(*t);
    for (std::size_t i = 0; i < kCsvUploadFailedFlag; ++i) EXPECT_EQ(t->csvContentFlags[i].load(), 0) << i;
    EXPECT_EQ(t->csvContentFlags[kCsvUploadFailedFlag].load(), 1);
}

TEST(HistoryRecordTables, StartValues) {
    auto t = std::make_unique<CsvHistoryTables>();
    EXPECT_EQ(t->csvCodePages, 65001);
    EXPECT_EQ(t->csvLevelUnits, 0);
    EXPECT_EQ(t->csvRowCursors, 0);
    EXPECT_EQ(t->uploadHistoryIds, 0);
    EXPECT_TRUE(t->userIds.empty());
    EXPECT_TRUE(Empty(t->csvHeaders));
    EXPECT_TRUE(Empty(t->equalizerTaps));
}

// The tables of 1001 connections lie in one constant-initialised table: a fresh set is zero
// bytes, the UTF-8 code page included.
TEST(HistoryRecordTables, AFreshSetIsZeroBytes) {
    alignas(CsvHistoryTables) unsigned char bytes[sizeof(CsvHistoryTables)];
    // The filler makes a byte that construction leaves unwritten show up, padding included. The
    // parentheses in the placement new matter: they zero the whole object before the member
    // initialisers run.
    std::memset(bytes, 0xA5, sizeof bytes);
    auto* t = new (bytes) CsvHistoryTables();
    for (unsigned char byte : bytes) ASSERT_EQ(byte, 0);
    t->~CsvHistoryTables();
}

TEST(CsvCodePage, ReadsAsTheCodePageLastGiven) {
    CsvCodePage page;
    EXPECT_EQ(page, 65001);
    page = 936;
    EXPECT_EQ(page, 936);
    page = 65001;
    EXPECT_EQ(page, 65001);
    // Equality compares the stored number, so this holds only because 65001 is stored as 0 again
    // after 936.
    EXPECT_TRUE(page == CsvCodePage());
}

}  // namespace
