/*
 * Checks the history decoders against files built byte by byte in memory. Most tests place known
 * values at literal file offsets, decode into a heap buffer of their own and compare the fields,
 * so a layout constant changed by mistake shows up as a failure. Tables drive the length limits,
 * the no-value rule and the level rounding, where one rule has to hold for many inputs. Only the
 * reset test at the end works on the service's global buffers, and it fills them itself first, so
 * the tests do not depend on their order.
 */
#include "history/kt150_history_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "le_bytes.h"

namespace {

using FileBuilder = testing_support::LeBytes;

// Fills one record at `base` with a distinct value in every field.
void FillRecord(FileBuilder& f, std::size_t base, int32_t seed, bool qam) {
    // None of these values is a no-value pattern, so each must come back as written. `seed` goes
    // to offset 12, and for QAM also to offset 48, which tells the records of one file apart; the
    // other fields are the same in every record.
    f.U8(base + 0, 0xFB)  // -5
        .U8(base + 1, 200)
        .U8(base + 2, 0xC0)
        .U8(base + 3, 7)
        .I32(base + 4, -123456789)
        .I32(base + 8, 0x12345678)
        .I32(base + 12, seed)
        .I16(base + 16, -2)
        .I16(base + 18, 0x1234)
        .Bytes(base + 20, {'Q', 'A', 'M', '6'})
        .I32(base + 24, 1000000)
        .U8(base + 28, 255)
        .Bytes(base + 29, {1, 2, 3, 4, 5, 6, 7})  // not read
        .I32(base + 36, -1)
        .I32(base + 40, 40)
        .I32(base + 44, 44);
    // Only a 52-byte record has this field. In a file of 48-byte records the same offset is
    // already the first byte of the next record, or lies past the end of the file after the last
    // one.
    if (qam) f.I32(base + 48, 48 + seed);
}

// The counterpart of FillRecord; the two lists must change together. It takes the base record, so
// it serves QAM records as well, and the QAM tests check i32At48 themselves.
void ExpectFilledRecord(const Kt150LevelRecord& r, int32_t seed) {
    EXPECT_EQ(r.i8At0, -5);
    EXPECT_EQ(r.u8At1, 200);
    EXPECT_EQ(r.flagsAt2, 0xC0);
    EXPECT_EQ(r.u8At3, 7);
    EXPECT_EQ(r.i32At4, -123456789);
    EXPECT_EQ(r.i32At8, 0x12345678);
    EXPECT_EQ(r.i32At12, seed);
    EXPECT_EQ(r.i16At16, -2);
    EXPECT_EQ(r.i16At18, 0x1234);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.textAt20), 4), "QAM6");
    EXPECT_EQ(r.i32At24, 1000000);
    EXPECT_EQ(r.u8At28, 255);
    // The file holds 1 to 7 in these bytes, so zeros here show that the decoder skipped them
    // rather than that the file was empty there.
    for (uint8_t b : r.unreadAt29) EXPECT_EQ(b, 0);
    EXPECT_EQ(r.i32At36, -1);
    EXPECT_EQ(r.i32At40, 40);
    EXPECT_EQ(r.i32At44, 44);
}

// EXPECT_STREQ reads up to a terminator, so this also checks that the texts are zero-terminated
// within the info block.
void ExpectTemplateTexts(const Kt150HistoryInfoBlock& info) {
    EXPECT_STREQ(info.version, "V1.00");
    EXPECT_STREQ(info.model, "KT150");
    EXPECT_STREQ(info.maker, "Pelmora");
}

// Decodes with the decoder of `kind` into a fresh buffer whose count is a sentinel, and gives
// the count afterwards (the sentinel when the decoder refused and left the buffer alone).
constexpr int32_t kUntouched = -7;

// `count` is reported for a refused file too, so the caller can see whether the sentinel survived.
struct DecodeOutcome {
    bool accepted;
    int32_t count;
};

DecodeOutcome DecodeAs(int kind, std::span<const uint8_t> bytes) {
    switch (kind) {
        case kKt150HistoryQam: {
            auto h = std::make_unique<Kt150QamHistory>();
            h->count = kUntouched;
            const bool ok = DecodeKt150QamHistory(bytes, *h);
            return {ok, h->count};
        }
        case kKt150HistoryTilt:
        // Both kinds go through the one decoder that fills their common buffer type.
        case kKt150HistoryLevel: {
            auto h = std::make_unique<Kt150TiltLevelHistory>();
            h->count = kUntouched;
            const bool ok = DecodeKt150LevelHistory(bytes, *h);
            return {ok, h->count};
        }
        case kKt150HistoryLimit: {
            auto h = std::make_unique<Kt150LimitHistory>();
            h->count = kUntouched;
            const bool ok = DecodeKt150LimitHistory(bytes, *h);
            return {ok, h->count};
        }
        case kKt150HistorySpectrum: {
            auto h = std::make_unique<Kt150SpectrumHistory>();
            h->count = kUntouched;
            const bool ok = DecodeKt150SpectrumHistory(bytes, *h);
            return {ok, h->count};
        }
    }
    // Reached for CM and for unknown numbers. The failure is recorded without stopping the test,
    // so a value still has to be returned.
    ADD_FAILURE() << "no decoder for kind " << kind;
    return {false, kUntouched};
}

// One file length and what should become of it. For refused lengths `count` is not looked at, and
// the table gives 0.
struct LengthCase {
    int kind;
    std::size_t length;
    bool accepted;
    int32_t count;  // records or points when accepted
};

// GoogleTest finds this function by argument-dependent lookup and uses it to name the failing
// case; without it the parameter would be printed as raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << "kind " << c.kind << ", " << c.length << " bytes";
}

class Kt150LengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Kt150LengthTest, AcceptsOnlyWholeRecordsWithinLimits) {
    const LengthCase& c = GetParam();
    // The content is the same byte throughout, so only the length can decide between accepted and
    // refused.
    const FileBuilder file(c.length, 0x55);
    // The length check and the decoder are tested side by side with the same expectation, so that
    // the two cannot drift apart.
    EXPECT_EQ(IsKt150HistoryLengthValid(c.kind, c.length), c.accepted);
    const DecodeOutcome out = DecodeAs(c.kind, file.span());
    EXPECT_EQ(out.accepted, c.accepted);
    EXPECT_EQ(out.count, c.accepted ? c.count : kUntouched);
}

// The limits are tried from both sides. 13300 is 300 + 250 * 52, and 13352 holds one whole record
// more, so it fails on the maximum and not on the remainder; 12348 and 12448 do the same for
// 48-byte records. For Spectrum, 4011 is one byte short of the 301st point, while 5000 and 100000
// still give 301 because the count does not follow the length.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Kt150LengthTest,
    ::testing::Values(
        // QAM: 300-byte header, 52-byte records, 1 to 250 of them.
        LengthCase{kKt150HistoryQam, 0, false, 0}, LengthCase{kKt150HistoryQam, 299, false, 0},
        LengthCase{kKt150HistoryQam, 300, false, 0}, LengthCase{kKt150HistoryQam, 352, true, 1},
        LengthCase{kKt150HistoryQam, 353, false, 0}, LengthCase{kKt150HistoryQam, 404, true, 2},
        LengthCase{kKt150HistoryQam, 13300, true, 250}, LengthCase{kKt150HistoryQam, 13352, false, 0},
        // A 48-byte multiple that is no 52-byte multiple.
        LengthCase{kKt150HistoryQam, 348, false, 0},
        // Tilt and Level: 300-byte header, 48-byte records.
        LengthCase{kKt150HistoryTilt, 300, false, 0}, LengthCase{kKt150HistoryTilt, 348, true, 1},
        LengthCase{kKt150HistoryTilt, 352, false, 0}, LengthCase{kKt150HistoryTilt, 12300, true, 250},
        LengthCase{kKt150HistoryTilt, 12348, false, 0}, LengthCase{kKt150HistoryLevel, 396, true, 2},
        LengthCase{kKt150HistoryLevel, 12300, true, 250}, LengthCase{kKt150HistoryLevel, 12348, false, 0},
        // Limit: 400-byte header, 48-byte records.
        LengthCase{kKt150HistoryLimit, 400, false, 0}, LengthCase{kKt150HistoryLimit, 448, true, 1},
        LengthCase{kKt150HistoryLimit, 449, false, 0}, LengthCase{kKt150HistoryLimit, 12400, true, 250},
        LengthCase{kKt150HistoryLimit, 12448, false, 0}, LengthCase{kKt150HistoryLimit, 348, false, 0},
        // Spectrum: 400-byte header and at least 301 points of 12 bytes; more is ignored.
        LengthCase{kKt150HistorySpectrum, 0, false, 0}, LengthCase{kKt150HistorySpectrum, 399, false, 0},
        LengthCase{kKt150HistorySpectrum, 4011, false, 0}, LengthCase{kKt150HistorySpectrum, 4012, true, 301},
        LengthCase{kKt150HistorySpectrum, 5000, true, 301},
        LengthCase{kKt150HistorySpectrum, 100000, true, 301}));

// A plain TEST may share the suite name because the parameterized cases run under the prefix
// "Kinds/". The kinds 0 and 7 lie just outside the enum on either side.
TEST(Kt150LengthTest, CmAcceptsAnyLengthAndUnknownKindsNone) {
    for (std::size_t length : {0u, 1u, 300u, 99999u}) {
        EXPECT_TRUE(IsKt150HistoryLengthValid(kKt150HistoryCm, length)) << length;
        EXPECT_FALSE(IsKt150HistoryLengthValid(0, length)) << length;
        EXPECT_FALSE(IsKt150HistoryLengthValid(7, length)) << length;
    }
}

TEST(Kt150DecodeTest, QamRecordsDecodeFieldByFieldLittleEndian) {
    FileBuilder f(300 + 2 * 52);
    f.I32(161, 20261215).I32(165, 235959);  // unaligned header fields
    FillRecord(f, 300, 11, true);
    // The second record starts at 300 + 52. A wrong stride would still read the first record
    // correctly, so two are needed.
    FillRecord(f, 352, 22, true);
    auto h = std::make_unique<Kt150QamHistory>();
    ASSERT_TRUE(DecodeKt150QamHistory(f.span(), *h));
    EXPECT_EQ(h->count, 2);
    EXPECT_EQ(h->info.date, 20261215);
    EXPECT_EQ(h->info.time, 235959);
    ExpectTemplateTexts(h->info);
    ExpectFilledRecord(h->records[0], 11);
    // 48 + seed: 48 + 11 here, and 48 + 22 = 70 for the second record.
    EXPECT_EQ(h->records[0].i32At48, 59);
    ExpectFilledRecord(h->records[1], 22);
    EXPECT_EQ(h->records[1].i32At48, 70);
}

TEST(Kt150DecodeTest, LevelRecordsAre48BytesWithoutTheQamField) {
    FileBuilder f(300 + 3 * 48);
    // The time is hhmmss kept as a number, so 08:09:10 loses its leading zero and becomes 80910.
    f.I32(161, 20240229).I32(165, 80910);
    // Records start at 300, 348 and 396. With the 52-byte stride of QAM the second would be read
    // from 352 and none of its fields would match by position.
    for (int i = 0; i < 3; ++i) FillRecord(f, 300 + 48 * i, 100 + i, false);
    auto h = std::make_unique<Kt150TiltLevelHistory>();
    ASSERT_TRUE(DecodeKt150LevelHistory(f.span(), *h));
    EXPECT_EQ(h->count, 3);
    EXPECT_EQ(h->info.date, 20240229);
    EXPECT_EQ(h->info.time, 80910);
    for (int i = 0; i < 3; ++i) ExpectFilledRecord(h->records[i], 100 + i);
}

TEST(Kt150DecodeTest, LimitReadsItsEightHeaderValuesAndRecordsAfter400Bytes) {
    FileBuilder f(400 + 48);
    f.I32(161, 20230101).I32(165, 120000);
    // Covers both ends of the int32 range as well as small values of either sign.
    const int32_t header[8] = {1, -2, 300, -40000, 0x7FFFFFFF, INT32_MIN, 0, 8};
    for (int i = 0; i < 8; ++i) f.I32(300 + 4 * i, header[i]);
    // Offset 320 is 300 + 4 * 5, so this replaces INT32_MIN at index 5. The loop below therefore
    // expects 0 there and the table's value everywhere else.
    f.Bytes(320, {0x80, 0x80, 0x80, 0x80});  // the sixth value carries none
    FillRecord(f, 400, 5, false);
    auto h = std::make_unique<Kt150LimitHistory>();
    ASSERT_TRUE(DecodeKt150LimitHistory(f.span(), *h));
    EXPECT_EQ(h->count, 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(h->header[i], i == 5 ? 0 : header[i]) << i;
    EXPECT_EQ(h->info.date, 20230101);
    EXPECT_EQ(h->info.time, 120000);
    ExpectFilledRecord(h->records[0], 5);
}

// One integer field of a record: where it is, how wide, and how to read it back.
struct FieldCase {
    const char* name;
    std::size_t offset;
    int width;
    // Matters for one-byte fields only; the wider fields in the table are all signed.
    bool isSigned;
    // Widening to int64_t keeps the sign: the byte 0x81 gives -127 from an int8_t and 129 from a
    // uint8_t, so a field with the wrong signedness is noticed.
    std::function<int64_t(const Kt150QamRecord&)> get;
};

// The table behind both no-value tests below; a new record field is covered by both once it has a
// row here. unreadAt29 has none because the decoder does not read it. The static is built on the
// first call and shared afterwards.
const std::vector<FieldCase>& RecordFields() {
    static const std::vector<FieldCase> fields = {
        {"i8At0", 0, 1, true, [](const Kt150QamRecord& r) { return r.i8At0; }},
        {"u8At1", 1, 1, false, [](const Kt150QamRecord& r) { return r.u8At1; }},
        {"flagsAt2", 2, 1, false, [](const Kt150QamRecord& r) { return r.flagsAt2; }},
        {"u8At3", 3, 1, false, [](const Kt150QamRecord& r) { return r.u8At3; }},
        {"i32At4", 4, 4, true, [](const Kt150QamRecord& r) { return r.i32At4; }},
        {"i32At8", 8, 4, true, [](const Kt150QamRecord& r) { return r.i32At8; }},
        {"i32At12", 12, 4, true, [](const Kt150QamRecord& r) { return r.i32At12; }},
        {"i16At16", 16, 2, true, [](const Kt150QamRecord& r) { return r.i16At16; }},
        {"i16At18", 18, 2, true, [](const Kt150QamRecord& r) { return r.i16At18; }},
        {"text[0]", 20, 1, false, [](const Kt150QamRecord& r) { return r.textAt20[0]; }},
        {"text[1]", 21, 1, false, [](const Kt150QamRecord& r) { return r.textAt20[1]; }},
        {"text[2]", 22, 1, false, [](const Kt150QamRecord& r) { return r.textAt20[2]; }},
        {"text[3]", 23, 1, false, [](const Kt150QamRecord& r) { return r.textAt20[3]; }},
        {"i32At24", 24, 4, true, [](const Kt150QamRecord& r) { return r.i32At24; }},
        {"u8At28", 28, 1, false, [](const Kt150QamRecord& r) { return r.u8At28; }},
        {"i32At36", 36, 4, true, [](const Kt150QamRecord& r) { return r.i32At36; }},
        {"i32At40", 40, 4, true, [](const Kt150QamRecord& r) { return r.i32At40; }},
        {"i32At44", 44, 4, true, [](const Kt150QamRecord& r) { return r.i32At44; }},
        {"i32At48", 48, 4, true, [](const Kt150QamRecord& r) { return r.i32At48; }},
    };
    return fields;
}

// 0x80 in every byte but the highest, which is 0x81: a value, not the no-value pattern.
int64_t NearMissValue(int width, bool isSigned) {
    // One byte 0x81 is -127 or 129. Two bytes 80 81 make 0x8180, which is -32384 as an int16_t.
    // Four bytes 80 80 80 81 make 0x81808080, negative as an int32_t.
    switch (width) {
        case 1:
            return isSigned ? -127 : 0x81;
        case 2:
            return static_cast<int16_t>(0x8180);
        default:
            return static_cast<int32_t>(0x81808080u);
    }
}

TEST(Kt150NoValueTest, EveryRecordFieldOfAllBytes0x80ReadsAsZero) {
    for (const FieldCase& field : RecordFields()) {
        // 352 bytes are the header and one QAM record. The 0x11 background is not zero, so a field
        // read from the wrong offset, or wider than it is, picks up 0x11 bytes and fails.
        FileBuilder f(352, 0x11);
        // Exactly the bytes of this field are set, and its neighbours keep 0x11.
        for (int i = 0; i < field.width; ++i) f.U8(300 + field.offset + i, 0x80);
        auto h = std::make_unique<Kt150QamHistory>();
        ASSERT_TRUE(DecodeKt150QamHistory(f.span(), *h));
        EXPECT_EQ(field.get(h->records[0]), 0) << field.name;
    }
}

TEST(Kt150NoValueTest, AFieldThatIsOnlyPartly0x80KeepsItsValue) {
    for (const FieldCase& field : RecordFields()) {
        // The reverse of the test above: everything around the field is the no-value pattern, and
        // one byte of the field itself differs.
        FileBuilder f(352, 0x80);
        // The last byte is the highest one in little-endian order; for i32At4 it is 300 + 4 + 3 =
        // 307. A reader that looked at the first byte alone would wrongly give 0 for the wider
        // fields.
        f.U8(300 + field.offset + field.width - 1, 0x81);
        auto h = std::make_unique<Kt150QamHistory>();
        ASSERT_TRUE(DecodeKt150QamHistory(f.span(), *h));
        EXPECT_EQ(field.get(h->records[0]), NearMissValue(field.width, field.isSigned)) << field.name;
    }
}

TEST(Kt150NoValueTest, HeaderDateAndTimeOfAllBytes0x80ReadAsZero) {
    FileBuilder f(348);
    // The two fields touch, and seven of their eight bytes are 0x80. Only the last byte of the
    // time differs, so the date must read as 0 while the time keeps its value: each field is
    // judged by its own four bytes.
    f.Bytes(161, {0x80, 0x80, 0x80, 0x80}).Bytes(165, {0x80, 0x80, 0x80, 0x81});
    auto h = std::make_unique<Kt150TiltLevelHistory>();
    ASSERT_TRUE(DecodeKt150LevelHistory(f.span(), *h));
    EXPECT_EQ(h->info.date, 0);
    EXPECT_EQ(h->info.time, static_cast<int32_t>(0x81808080u));
}

TEST(Kt150NoValueTest, FlagsByte0x80ClearsBothFlagBits) {
    FileBuilder f(352);
    // Taken as flags, 0x80 would mean bit 7 set and bit 6 clear, but the no-value rule is applied
    // first and the whole byte becomes 0. FillRecord's 0xC0 has both bits set and passes through.
    f.U8(302, 0x80);
    auto h = std::make_unique<Kt150QamHistory>();
    ASSERT_TRUE(DecodeKt150QamHistory(f.span(), *h));
    EXPECT_EQ(h->records[0].flagsAt2, 0);
}

TEST(Kt150DecodeTest, QamDecodeStartsFromTheEmptyBuffer) {
    auto h = std::make_unique<Kt150QamHistory>();
    // Stands in for the leftovers of an earlier, longer file, which must not show through behind
    // the single record decoded here.
    std::memset(h.get(), 0x5A, sizeof *h);
    FileBuilder f(352);
    FillRecord(f, 300, 1, true);
    ASSERT_TRUE(DecodeKt150QamHistory(f.span(), *h));
    EXPECT_EQ(h->count, 1);
    ExpectTemplateTexts(h->info);
    EXPECT_EQ(h->info.reserved[0], 0);
    const Kt150QamRecord zero{};
    // Comparing raw memory is valid because the record has no padding: its fields, with unreadAt29
    // counted, fill all 52 bytes. Records 1 and 249 are the first and the last one behind the
    // decoded record.
    EXPECT_EQ(std::memcmp(&h->records[1], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&h->records[249], &zero, sizeof zero), 0);
}

TEST(Kt150DecodeTest, RefusedFileLeavesTheBufferAsItWas) {
    auto h = std::make_unique<Kt150QamHistory>();
    // A good decode comes first, so the buffer holds real content that a refused file could
    // damage.
    FileBuilder good(352);
    FillRecord(good, 300, 9, true);
    ASSERT_TRUE(DecodeKt150QamHistory(good.span(), *h));
    // One record and one stray byte. The refusal must come before the reset, or count would be 0
    // afterwards.
    const FileBuilder bad(353);
    EXPECT_FALSE(DecodeKt150QamHistory(bad.span(), *h));
    EXPECT_EQ(h->count, 1);
    ExpectFilledRecord(h->records[0], 9);
}

TEST(Kt150SpectrumTest, HeaderValuesAtTheirUnalignedOffsets) {
    // The shortest accepted Spectrum file: 400 + 301 * 12 bytes. Its points stay unset, as only
    // the header is checked here.
    FileBuilder f(4012);
    f.I32(161, 20251231).I32(165, 10203);
    f.I32(300, -1).I32(304, 2).I32(308, -3).I32(312, 4).I32(316, 500000);
    // The 0x80 in third place is offset 322 and must read as 0, while the 255 at offset 325 shows
    // that the bytes are unsigned.
    f.Bytes(320, {6, 7, 0x80, 9, 10, 255});
    f.I32(326, -12).I32(330, 13);
    f.Bytes(334, {14, 0x80, 16});
    // The last header field, at an odd offset and with no value. Its four bytes are 337 to 340.
    f.Bytes(337, {0x80, 0x80, 0x80, 0x80});
    auto h = std::make_unique<Kt150SpectrumHistory>();
    ASSERT_TRUE(DecodeKt150SpectrumHistory(f.span(), *h));
    const Kt150SpectrumHeader& s = h->header;
    EXPECT_EQ(s.i32At300, -1);
    EXPECT_EQ(s.i32At304, 2);
    EXPECT_EQ(s.i32At308, -3);
    EXPECT_EQ(s.i32At312, 4);
    EXPECT_EQ(s.i32At316, 500000);
    EXPECT_EQ(s.u8At320, 6);
    EXPECT_EQ(s.u8At321, 7);
    EXPECT_EQ(s.u8At322, 0);
    EXPECT_EQ(s.u8At323, 9);
    EXPECT_EQ(s.u8At324, 10);
    EXPECT_EQ(s.u8At325, 255);
    EXPECT_EQ(s.i32At326, -12);
    EXPECT_EQ(s.i32At330, 13);
    EXPECT_EQ(s.u8At334, 14);
    EXPECT_EQ(s.u8At335, 0);
    EXPECT_EQ(s.u8At336, 16);
    EXPECT_EQ(s.i32At337, 0);
    EXPECT_EQ(h->info.date, 20251231);
    EXPECT_EQ(h->info.time, 10203);
    ExpectTemplateTexts(h->info);
}

TEST(Kt150SpectrumTest, PointsAreRoundedAndTheirIntegersFollowTheNoValueRule) {
    FileBuilder f(5000, 0xEE);  // bytes after the 301st point are not read
    for (int i = 0; i < 301; ++i) {
        const std::size_t at = 400 + 12 * i;
        // The extra 0.004 keeps the levels off a two-decimal value, so the rounding has something
        // to remove. Point 1 is -50 + 0.25 + 0.004 = -49.746 and becomes -49.75.
        f.F32(at, -50.0f + 0.25f * i + 0.004f).I32(at + 4, i * 1000).I32(at + 8, -i);
    }
    // Replaces point 0. Its level rounds down, its first integer is the full no-value pattern, and
    // its second has 0x7F as the highest byte, so it must stay 0x7F808080.
    f.F32(400, 12.344f).Bytes(404, {0x80, 0x80, 0x80, 0x80}).Bytes(408, {0x80, 0x80, 0x80, 0x7F});
    // Point 300, the last one read, gets a level that rounds up; this shows that the loop reaches
    // the end of the array.
    f.F32(400 + 12 * 300, 12.346f);
    auto h = std::make_unique<Kt150SpectrumHistory>();
    ASSERT_TRUE(DecodeKt150SpectrumHistory(f.span(), *h));
    EXPECT_EQ(h->count, 301);
    EXPECT_FLOAT_EQ(h->points[0].level, 12.34f);
    EXPECT_EQ(h->points[0].i32At4, 0);
    EXPECT_EQ(h->points[0].i32At8, 0x7F808080);
    EXPECT_FLOAT_EQ(h->points[300].level, 12.35f);
    EXPECT_EQ(h->points[300].i32At4, 300000);
    EXPECT_EQ(h->points[300].i32At8, -300);
    EXPECT_FLOAT_EQ(h->points[1].level, -49.75f);  // -49.746 rounded
    EXPECT_EQ(h->points[150].i32At4, 150000);
}

struct RoundCase {
    float in;
    float out;
};

// Chosen by GoogleTest over its byte dump, so a failing case is named by its input.
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.in; }

class Kt150LevelRoundTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(Kt150LevelRoundTest, TwoDecimalsOfTheExactValue) {
    // An exact comparison, unlike EXPECT_FLOAT_EQ above: the result must be the very float nearest
    // to the two-decimal text.
    EXPECT_EQ(RoundKt150Level(GetParam().in), GetParam().out) << GetParam().in;
}

// 99.999 carries over into a new digit and gives "100.00". -0.004 is written as "-0.00" and reads
// back as a negative zero. The two huge values run to 21 and 39 digits before the decimal point,
// which tests the room in the text buffer.
INSTANTIATE_TEST_SUITE_P(
    Levels, Kt150LevelRoundTest,
    ::testing::Values(RoundCase{12.344f, 12.34f}, RoundCase{12.346f, 12.35f}, RoundCase{-3.5f, -3.5f},
                      RoundCase{0.0f, 0.0f}, RoundCase{-0.004f, -0.0f}, RoundCase{99.999f, 100.0f},
                      // 2.675f is 2.67499995..., so it goes down, as "%0.2f" writes it.
                      RoundCase{2.675f, 2.67f}, RoundCase{-120.456f, -120.46f},
                      // Too long for a short text: kept whole (it has no decimals to lose).
                      RoundCase{1e20f, 1e20f}, RoundCase{-3.0e38f, -3.0e38f}));

// Kept out of the table because NaN is unequal to itself, so EXPECT_EQ could not confirm it.
TEST(Kt150LevelRoundTest, NotANumberStaysNotANumber) { EXPECT_TRUE(std::isnan(RoundKt150Level(NAN))); }

TEST(Kt150ResetTest, ResetsTheBufferOfItsKindOnly) {
    // Each buffer starts out dirty, so a reset shows as zeros and an untouched buffer keeps the
    // count 0x33333333, four bytes of 0x33.
    std::memset(&g_kt150QamHistory, 0x33, sizeof g_kt150QamHistory);
    std::memset(&g_kt150TiltLevelHistory, 0x33, sizeof g_kt150TiltLevelHistory);
    std::memset(&g_kt150SpectrumHistory, 0x33, sizeof g_kt150SpectrumHistory);
    std::memset(&g_kt150LimitHistory, 0x33, sizeof g_kt150LimitHistory);

    // None of these kinds has a reset: 1 is CM, 3 is Limit, and 0 and 7 are not in the enum. All
    // four buffers must stay dirty.
    for (int kind : {0, 1, 3, 7}) ResetKt150HistoryImage(kind);
    EXPECT_EQ(g_kt150QamHistory.count, 0x33333333);
    EXPECT_EQ(g_kt150TiltLevelHistory.count, 0x33333333);
    EXPECT_EQ(g_kt150SpectrumHistory.count, 0x33333333);
    EXPECT_EQ(g_kt150LimitHistory.count, 0x33333333);

    ResetKt150HistoryImage(kKt150HistoryQam);
    EXPECT_EQ(g_kt150QamHistory.count, 0);
    ExpectTemplateTexts(g_kt150QamHistory.info);
    EXPECT_EQ(g_kt150QamHistory.info.date, 0);
    // The last field of the last record, so the reset must have covered the whole array.
    EXPECT_EQ(g_kt150QamHistory.records[249].i32At48, 0);
    EXPECT_EQ(g_kt150TiltLevelHistory.count, 0x33333333);

    ResetKt150HistoryImage(kKt150HistoryLevel);  // Level and Tilt share one buffer
    EXPECT_EQ(g_kt150TiltLevelHistory.count, 0);
    ExpectTemplateTexts(g_kt150TiltLevelHistory.info);
    EXPECT_EQ(g_kt150TiltLevelHistory.records[0].i32At4, 0);

    // Made dirty again because the Level reset has just cleared it; otherwise the Tilt reset could
    // do nothing and still pass.
    std::memset(&g_kt150TiltLevelHistory, 0x33, sizeof g_kt150TiltLevelHistory);
    ResetKt150HistoryImage(kKt150HistoryTilt);
    EXPECT_EQ(g_kt150TiltLevelHistory.count, 0);

    ResetKt150HistoryImage(kKt150HistorySpectrum);
    EXPECT_EQ(g_kt150SpectrumHistory.count, 0);
    EXPECT_EQ(g_kt150SpectrumHistory.header.i32At337, 0);
    EXPECT_EQ(g_kt150SpectrumHistory.points[300].level, 0.0f);
    ExpectTemplateTexts(g_kt150SpectrumHistory.info);
    // Checked last, after every kind that resets a buffer has run, so none of them may have
    // touched Limit.
    EXPECT_EQ(g_kt150LimitHistory.count, 0x33333333);
}

}  // namespace
