// The download records against bytes laid out here field by field from their tables.
#include "dataservice/download_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace {

using testing_support::LeBytes;

// The keys count from 1 like the value columns, so value k lands at index k-1 and columns not
// named stay empty strings. `count` must be at least the highest key, because the indexing is
// unchecked.
std::vector<std::string> Values(std::initializer_list<std::pair<int, std::string>> set, int count) {
    std::vector<std::string> v(static_cast<std::size_t>(count));
    for (const auto& [k, text] : set) v[static_cast<std::size_t>(k - 1)] = text;
    return v;
}

// Turns a row buffer into a string so that gtest can compare it with LeBytes::str(), zero bytes
// included.
std::string Str(const RecordBytes& rows) { return std::string(rows.begin(), rows.end()); }

// The loop reads unsigned char so that bytes above 0x7F add 128 to 255 instead of a negative
// number. The subtraction is unsigned and wraps modulo 2^32 when the sum exceeds 0x55AA.
std::uint32_t Checksum(const std::string& bytes) {
    std::uint32_t sum = 0;
    for (unsigned char b : bytes) sum += b;
    return 0x55AAu - sum;
}

// Writes the low half at `at` and the high half four bytes later, which gives one little-endian
// 64-bit field. The shift keeps the sign in the high half.
void PutI64(LeBytes& b, std::size_t at, std::int64_t v) {
    b.I32(at, static_cast<std::int32_t>(v & 0xFFFFFFFF));
    b.I32(at + 4, static_cast<std::int32_t>(v >> 32));
}
// Copies the bit pattern of the double with memcpy, since a cast would convert the number and a
// pointer cast would break the aliasing rules.
void PutF64(LeBytes& b, std::size_t at, double v) {
    std::int64_t bits;
    std::memcpy(&bits, &v, 8);
    PutI64(b, at, bits);
}

// The bytes of 300 (0x012C) are 0x2C and 0x01, together 45, and 0x55AA - 45 = 21930 - 45 = 21885.
// The sum fills the last four bytes of the 240, and ChannelTablePayload also stores it in the
// reply, which is why `reply` is checked after the call.
TEST(DownloadBlocks, EmptyTemplateTableIsTheWorkedExample) {
    ChannelTableReply reply;
    reply.kind = kTemplateTableKind;
    const std::string payload = ChannelTablePayload(reply);
    LeBytes want(240);
    want.I32(0, 300).I32(236, 21885);
    EXPECT_EQ(payload, want.str());
    EXPECT_EQ(reply.checksum, 21885u);
    // Checks the byte order without going through LeBytes: 21885 is 0x557D. The explicit length 4
    // is needed because the literal contains zero bytes.
    EXPECT_EQ(payload.substr(236), std::string("\x7D\x55\x00\x00", 4));
}

TEST(DownloadBlocks, TemplateRowSwapsValue6AndValue7AndKeepsLow16Bits) {
    RecordBytes rows;
    AppendTemplateChannelRow(Values({{1, "-5"},
                                     {2, "ABCDEFG"},
                                     {3, "3"},
                                     {4, "4"},
                                     {5, "5"},
                                     {6, "70000"},
                                     {7, "2"},
                                     {8, "8"},
                                     {13, "13"}},
                                    13),
                             rows);
    // The name keeps only its first five bytes. The unnamed values 9 to 12 are expected as zeros
    // at 32 to 47.
    LeBytes want(92);
    want.I32(0, -5).Bytes(4, {'A', 'B', 'C', 'D', 'E'}).I32(12, 3).I32(16, 4).I32(20, 5);
    // value7 stands at 24, before value6 at 26. 70000 does not fit 16 bits and leaves 70000 -
    // 65536 = 4464.
    want.I16(24, 2).I16(26, 4464).I32(28, 8).I32(48, 13);
    EXPECT_EQ(Str(rows), want.str());
}

// value5 is the kind. It selects how value10 and the columns after it are laid out from offset 40
// on, while the fields before 40 and value31 at 108 are the same for the kinds tried here.
TEST(DownloadBlocks, UserRowVariantPartByKind) {
    struct Case {
        const char* kind;
        void (*expect)(LeBytes&);
    };
    const Case cases[] = {
        {"0", [](LeBytes&) {}},
        {"1",
         [](LeBytes& b) {
             // Kind 1 stores value12 before value11. value13 to value30 then follow as 16-bit
             // fields, from 52 for value13 to 52 + 2 * 17 = 86 for value30.
             b.I32(40, 10).I32(44, 12).I32(48, 11);
             for (int k = 13; k <= 30; ++k)
                 b.I16(52 + 2 * static_cast<std::size_t>(k - 13), static_cast<int16_t>(k));
         }},
        {"2", [](LeBytes& b) { b.I32(44, 11).I32(48, 10).I32(52, 12).I32(56, 13); }},
        {"3", [](LeBytes& b) { b.I32(44, 1); }},
        {"4", [](LeBytes&) {}},
        {"6", [](LeBytes& b) { b.I32(44, 11).I32(48, 10).I32(52, 12).I32(56, 13).I32(60, 14); }},
        {"9", [](LeBytes&) {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> v(31);
        // Each column holds its own number, so an expected number names the column it came from.
        // Only value2 (the name) and value5 (the kind) are replaced afterwards.
        for (int k = 1; k <= 31; ++k) v[static_cast<std::size_t>(k - 1)] = std::to_string(k);
        v[1] = "ch";
        v[4] = c.kind;
        RecordBytes rows;
        // The second argument is what appears at offset 36. The text "4" in value4 is not used for
        // that field.
        AppendChannelPlanRow(v, 0xABCD, rows);
        // The row is 148 bytes for each kind, and the places a kind does not use are zero.
        LeBytes want(148);
        want.I32(0, 1).Bytes(4, {'c', 'h'}).I32(12, 3).I32(16, std::atoi(c.kind));
        want.I32(20, 6).I32(24, 7).I32(28, 8).I32(32, 9).I32(36, 0xABCD).I32(108, 31);
        c.expect(want);
        EXPECT_EQ(Str(rows), want.str()) << "kind " << c.kind;
    }
}

TEST(DownloadBlocks, WorkOrderHeadAndProjectRows) {
    WorkOrderDataRecord r;
    r.workOrderId = 17;
    r.status = 2;
    std::strcpy(r.userId, "alice");
    r.createDate = 20230704;
    r.createTime = 93015;
    r.projectCount = 1;
    // The append call gets only the row buffer, not the record, so projectCount has to be set
    // separately to match the rows.
    AppendWorkOrderProjectRow(9, "北区主干线路测试工程名称很长很长", 3, r.rows);
    const std::string payload = WorkOrderPayload(r);
    // The head is 984 bytes and a project row 836. ASSERT stops the test here on a wrong size,
    // before the substr calls below rely on these offsets.
    ASSERT_EQ(payload.size(), 984u + 836u);
    LeBytes head(984);
    head.I32(0, 200)
        .I32(4, 17)
        .I32(8, 2)
        .Bytes(32, {'a', 'l', 'i', 'c', 'e'})
        .I32(72, 20230704)
        .I32(76, 93015)
        .I32(80, 1);
    EXPECT_EQ(payload.substr(0, 984), head.str());
    // The name is cut to 19 bytes at a character boundary: six characters of three bytes.
    LeBytes row(836);
    const std::string name = std::string("北区主干线路测试工程名称很长很长").substr(0, 18);
    row.I32(0, 9).Bytes(4, std::vector<uint8_t>(name.begin(), name.end())).I32(28, 3);
    EXPECT_EQ(payload.substr(984), row.str());
}

TEST(DownloadBlocks, EmptyKt310ProjectIs1780BytesWithThePlanHeadOfNoPlan) {
    Kt310ProjectRecord r;
    r.projectId = 7;
    std::strcpy(r.userId, "u1");
    // planParameters[1] lands at 1552, twelve bytes into the plan section that begins at 1540.
    r.planParameters[1] = 1;
    const std::string payload = Kt310ProjectPayload(r);
    LeBytes want(1780);
    // 1000 at 1328 is present even without a limit, yet the limit sum at 1536 stays zero as long
    // as limitFlag is 0.
    want.I32(0, 200).I32(4, 7).Bytes(32, {'u', '1'}).I32(1328, 1000);
    want.I32(1540, 200).I32(1552, 1);
    // The sum at 1776 covers just the 236 bytes of the plan head, not the project head before it.
    // With its own four bytes the payload ends at 1540 + 236 + 4 = 1780.
    std::string section = want.str().substr(1540, 236);
    want.I32(1776, static_cast<std::int32_t>(Checksum(section)));
    EXPECT_EQ(payload, want.str());

    // A limit named but without lines: the limit sum is 235 (the bytes of 1000).
    r.limitFlag = 1;
    const std::string limited = Kt310ProjectPayload(r);
    EXPECT_EQ(limited.substr(1536, 4), std::string("\xEB\x00\x00\x00", 4));
    EXPECT_EQ(limited.substr(132, 4), std::string("\x01\x00\x00\x00", 4));
}

// The order is project head (1540), limit lines (160 each), plan head (236), channel rows (148
// each), plan checksum (4) and test items (408 each). A section that grows moves the later ones,
// so the offsets below are built from the counts.
TEST(DownloadBlocks, Kt310ProjectSectionsFollowEachOther) {
    Kt310ProjectRecord r;
    r.limitFlag = 1;
    r.limitLineCount = 2;
    r.itemCount = 2;
    r.itemCodes[0] = 4;
    r.itemCodes[1] = 1;
    AppendLimitLineRow(Values({{1, "1"}, {2, "line"}, {3, "1"}, {5, "unit"}, {6, "1.5"}, {20, "-2.25"}}, 20),
                       r.limitLines);
    AppendLimitLineRow(Values({{3, "2"}}, 20), r.limitLines);
    r.channelCount = 1;
    AppendChannelPlanRow(Values({{5, "3"}}, 31), 0x41, r.channels);
    AppendTestItemRow(4, {}, r.items);
    AppendTestItemRow(1, {Values({{1, "2"}, {11, "12"}}, 11)}, r.items);
    const std::string payload = Kt310ProjectPayload(r);
    ASSERT_EQ(payload.size(), 1780u + 2 * 160 + 148 + 2 * 408);
    // The item codes are single bytes from 172 in the order they were set, and the unused place
    // after them is zero.
    EXPECT_EQ(payload.substr(172, 3), std::string("\x04\x01\x00", 3));
    // 1000, 2 and the zero bytes: 232 + 3 + 2.
    EXPECT_EQ(payload.substr(1536, 4), std::string("\xED\x00\x00\x00", 4));
    // value2 leads the line although it is the second column. value6 at 44 and value20 at 100 are
    // 14 floats apart (14 * 4 = 56), and value5 comes last at 152.
    LeBytes line(160);
    line.Bytes(0, {'l', 'i', 'n', 'e'}).I32(32, 1).I32(36, 1).F32(44, 1.5f).F32(100, -2.25f);
    line.Bytes(152, {'u', 'n', 'i', 't'});
    EXPECT_EQ(payload.substr(1540, 160), line.str());
    EXPECT_EQ(payload.substr(1700 + 36, 4), std::string(4, '\0')) << "value3 2 is not the text 1";
    const std::size_t section = 1540 + 320;
    // With channels the plan checksum covers the head and the channel rows together, here 236 +
    // 148 = 384 bytes, and stands after the last channel row.
    const std::string sectionBytes = payload.substr(section, 236 + 148);
    LeBytes item(408);
    item.I32(0, 1).I32(8, 2).I32(48, 12);
    // Skips the checksum and the first item to reach the second one. value1 stands at 8 and
    // value11 at 8 + 10 * 4 = 48.
    EXPECT_EQ(payload.substr(section + 236 + 148 + 4 + 408), item.str());
    LeBytes tail(4);
    tail.I32(0, static_cast<std::int32_t>(Checksum(sectionBytes)));
    EXPECT_EQ(payload.substr(section + 236 + 148, 4), tail.str());
}

// The payload is a 636-byte head and 4012 bytes per item: three 32-bit fields, then 4000 bytes of
// settings whose layout depends on the item. No checksum follows, as the exact size shows.
TEST(DownloadBlocks, Rx9ItemRowsCarryTheirSettings) {
    Rx9ProjectRecord r;
    r.projectId = 5;
    r.itemCount = 2;
    // The site settings come from three sources: one set of 18 values, one of 3, and a list of
    // sets of 6. They are expected at 0, 348 and 356 of the settings area.
    const std::string site = Rx9SiteSettings(Values({{1, "1"},
                                                     {2, "300"},
                                                     {5, "1000000000000"},
                                                     {13, "0.5"},
                                                     {15, "一二三四五六七八九十"},
                                                     {17, "66"},
                                                     {18, "1"}},
                                                    18),
                                             Values({{1, "1"}, {2, "2"}, {3, "-30"}}, 3),
                                             {Values({{1, "1"}, {3, "2.5"}, {6, "-7"}}, 6)});
    const std::string pm = Rx9PowerMeterSettings(Values({{1, "2"}, {2, "5000000000"}, {9, "16"}}, 9));
    AppendRx9ItemRow(41, 0, 0, site, r.items);
    AppendRx9ItemRow(42, 1, 1, pm, r.items);
    const std::string payload = Rx9ProjectPayload(r);
    ASSERT_EQ(payload.size(), 636u + 2 * 4012);
    LeBytes head(636);
    head.I32(0, 200).I32(4, 5).I32(132, 2);
    EXPECT_EQ(payload.substr(0, 636), head.str());
    LeBytes row(4012);
    row.I32(0, 41);
    // value2 is a single byte, so 300 keeps 300 - 256 = 44. The 12 in these offsets skips the
    // three leading fields of the row.
    row.U8(12, 1).U8(13, 300 & 0xFF);
    // This number exceeds 32 bits, so a field written as a 32-bit value would fail here.
    PutI64(row, 12 + 4, 1000000000000LL);
    PutF64(row, 12 + 40, 0.5);
    // The ten characters take 30 bytes and are cut to seven whole characters, 21 bytes.
    const std::string cable = std::string("一二三四五六七八九十").substr(0, 21);
    row.Bytes(12 + 56, std::vector<uint8_t>(cable.begin(), cable.end()));
    row.I32(12 + 88, 66).U8(12 + 92, 1);
    row.U8(12 + 348, 1).U8(12 + 349, 2).I32(12 + 352, -30);
    row.U8(12 + 356, 1);
    PutF64(row, 12 + 356 + 4, 2.5);
    row.I32(12 + 356 + 24, -7);
    EXPECT_EQ(payload.substr(636, 4012), row.str());
    LeBytes second(4012);
    // The power meter settings start at the same offset 12 but use their own layout. The rest of
    // the row must be zero, with nothing left from the site item before it.
    second.I32(0, 42).I32(4, 1).I32(8, 1).U8(12, 2);
    PutI64(second, 12 + 4, 5000000000LL);
    second.I32(12 + 28, 16);
    EXPECT_EQ(payload.substr(636 + 4012), second.str());
}

}  // namespace
