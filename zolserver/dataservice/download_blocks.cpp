/*
 * Packs database column texts and connection records into byte blocks with fixed layouts. The
 * Append functions each fill one row and add it to a buffer; the payload functions put a head
 * before the gathered rows and, for channel tables, a checksum after them. Counts in the heads
 * come from the record and are not derived from the row bytes, so whoever fills a record must keep
 * the two in step. Offsets are written out as numbers, so moving one field changes what the
 * receiver reads.
 */
#include "dataservice/download_blocks.h"

#include <cstdlib>
#include <cstring>

#include "connections/block_framing.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "dataservice/le_record.h"
#include "platform/codepage.h"

namespace {

// value<n> of a row, empty past its end.
std::string_view V(const std::vector<std::string>& v, std::size_t n) {
    // Columns count from 1, and the lower bound keeps n - 1 from wrapping when n is 0. The view
    // borrows from the row and must not outlive it.
    return n >= 1 && n <= v.size() ? std::string_view(v[n - 1]) : std::string_view();
}
// A missing column arrives as empty text and becomes 0, so a short row yields zero fields, not a
// failure.
std::int64_t I(const std::vector<std::string>& v, std::size_t n) { return ColumnInteger(V(v, n)); }
float F(const std::vector<std::string>& v, std::size_t n) { return static_cast<float>(ColumnReal(V(v, n))); }

// Stops at the first NUL or at the field's size, so a field filled to its last byte without a NUL
// is still read within its bounds.
std::string_view FieldText(const char* field, std::size_t size) {
    return std::string_view(field, strnlen(field, size));
}

void Append(std::string& out, const RecordBytes& rows) { out.append(rows.data(), rows.size()); }

// The length is passed on as an int, so a block has to stay below 2 GiB.
std::uint32_t Checksum(std::string_view bytes) {
    return static_cast<std::uint32_t>(ComputeBlockChecksum(bytes.data(), static_cast<int>(bytes.size())));
}

void AppendU32(std::string& out, std::uint32_t v) {
    LeRecord r(4);
    r.U32(0, v);
    out.append(r.view());
}

// The 236 bytes of a channel section's head.
std::string ChannelHead(std::uint32_t kind, std::uint32_t count, const std::int32_t (&parameters)[7]) {
    // The parameters fill bytes 8 to 35; 36 to 235 stay zero. The array reference holds callers to
    // exactly seven.
    LeRecord head(kChannelTableHeadSize);
    head.U32(0, kind);
    head.U32(4, count);
    for (int i = 0; i < 7; ++i) head.I32(8 + 4 * static_cast<std::size_t>(i), parameters[i]);
    return std::string(head.view());
}

}  // namespace

std::int64_t ColumnInteger(std::string_view text) { return DecimalValueOf(text); }

double ColumnReal(std::string_view text) {
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy. Text
    // without a leading number gives 0.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

void CreationDateAndTime(const std::string& text, std::uint32_t& date, std::uint32_t& time) {
    std::u16string utf16;
    date = 0;
    time = 0;
    // Both results are already 0 here, so leaving early reports no date. The length test keeps the
    // substr calls below, the last of which starts at 17, inside the text.
    if (!platform::Utf8ToUtf16(text, utf16) || !IsDateTimeText(utf16) || text.size() < 19) return;
    date =
        static_cast<std::uint32_t>(DecimalValueOf(text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2)));
    // Separators are skipped by position: "09:05:00" becomes "090500" and then 90500, so a reader
    // must pad to six digits to recover the hour.
    time = static_cast<std::uint32_t>(
        DecimalValueOf(text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2)));
}

void AppendTemplateChannelRow(const std::vector<std::string>& v, RecordBytes& rows) {
    LeRecord r(kTemplateChannelRowSize);
    r.I32(0, I(v, 1));
    r.Text(4, 6, V(v, 2));
    r.I32(12, I(v, 3));
    r.I32(16, I(v, 4));
    r.I32(20, I(v, 5));
    // The order is crossed: value7 comes before value6, each in 16 bits. The loop then puts value8
    // to value13 at bytes 28 to 51.
    r.I16(24, I(v, 7));
    r.I16(26, I(v, 6));
    for (std::size_t k = 8; k <= 13; ++k) r.I32(28 + 4 * (k - 8), I(v, k));
    r.AppendTo(rows);
}

void AppendChannelPlanRow(const std::vector<std::string>& v, std::uint32_t at36, RecordBytes& rows) {
    LeRecord r(kChannelPlanRowSize);
    r.I32(0, I(v, 1));
    r.Text(4, 6, V(v, 2));
    r.I32(12, I(v, 3));
    const std::int64_t kind = I(v, 5);
    r.I32(16, kind);
    for (std::size_t k = 6; k <= 9; ++k) r.I32(20 + 4 * (k - 6), I(v, k));
    r.U32(36, at36);
    // Bytes 40 to 107 change meaning with the kind stored at 16, so a reader must look there
    // first. value11 lands at 48 for kind 1 but at 44 for kinds 2 and 6. Kind 3 carries only a
    // constant 1, and other kinds leave the area zero.
    switch (kind) {
        case 1:
            r.I32(40, I(v, 10));
            r.I32(44, I(v, 12));
            r.I32(48, I(v, 11));
            for (std::size_t k = 13; k <= 30; ++k) r.I16(52 + 2 * (k - 13), I(v, k));
            break;
        case 2:
        case 6:
            r.I32(44, I(v, 11));
            r.I32(48, I(v, 10));
            r.I32(52, I(v, 12));
            r.I32(56, I(v, 13));
            if (kind == 6) r.I32(60, I(v, 14));
            break;
        case 3:
            r.I32(44, 1);
            break;
        default:
            break;
    }
    // Outside the switch because each kind carries value31 here.
    r.I32(108, I(v, 31));
    r.AppendTo(rows);
}

void AppendLimitLineRow(const std::vector<std::string>& v, RecordBytes& rows) {
    LeRecord r(kLimitLineRowSize);
    r.Text(0, 32, V(v, 2));
    r.I32(32, I(v, 1));
    // The text is compared exactly, so "01" or an empty column counts as off.
    r.I32(36, V(v, 3) == "1" ? 1 : 0);
    r.I32(40, I(v, 4));
    for (std::size_t k = 6; k <= 9; ++k) r.F32(44 + 4 * (k - 6), F(v, k));
    r.I32(60, I(v, 10));
    for (std::size_t k = 11; k <= 20; ++k) r.F32(64 + 4 * (k - 11), F(v, k));
    r.Text(152, 8, V(v, 5));
    r.AppendTo(rows);
}

void AppendTestItemRow(std::uint32_t code, const std::vector<std::vector<std::string>>& spectrum,
                       RecordBytes& rows) {
    LeRecord r(kTestItemRowSize);
    r.U32(0, code);
    if (code == 1) {
        // Each setting takes 44 bytes from byte 8 on, so the ninth ends at 404 of 408; a tenth
        // would run past the row. Codes other than 1 ignore the settings.
        for (std::size_t j = 0; j < spectrum.size() && j < 9; ++j) {
            // spectrum[j] holds value2 to value12.
            for (std::size_t k = 0; k < 11; ++k) r.I32(8 + 44 * j + 4 * k, I(spectrum[j], k + 1));
        }
    }
    r.AppendTo(rows);
}

void AppendWorkOrderProjectRow(std::uint32_t projectId, std::string_view name, std::int64_t testTimes,
                               RecordBytes& rows) {
    LeRecord r(kWorkOrderProjectRowSize);
    r.U32(0, projectId);
    r.Text(4, 20, name);
    r.I32(28, testTimes);
    r.AppendTo(rows);
}

std::string Rx9SiteSettings(const std::vector<std::string>& site, const std::vector<std::string>& limit,
                            const std::vector<std::vector<std::string>>& measures) {
    LeRecord r(kRx9SiteSettingsSize);
    r.U8(0, I(site, 1));
    r.U8(1, I(site, 2));
    r.U8(2, I(site, 3));
    r.U8(3, I(site, 4));
    r.I64(4, I(site, 5));
    r.I64(12, I(site, 6));
    r.I32(20, I(site, 7));
    r.I32(24, I(site, 8));
    r.I64(28, I(site, 9));
    r.U8(36, I(site, 10));
    r.U8(37, I(site, 11));
    r.U8(38, I(site, 12));
    r.F64(40, ColumnReal(V(site, 13)));
    r.F64(48, ColumnReal(V(site, 14)));
    r.Text(56, 24, V(site, 15));
    r.F64(80, ColumnReal(V(site, 16)));
    r.I32(88, I(site, 17));
    r.U8(92, I(site, 18));
    // Without a limit, bytes 348 to 355 stay zero, which leaves the enable byte at 0.
    if (!limit.empty()) {
        r.U8(348, I(limit, 1));
        r.U8(349, I(limit, 2));
        r.I32(352, I(limit, 3));
    }
    for (std::size_t m = 0; m < measures.size() && m < 20; ++m) {
        const std::vector<std::string>& e = measures[m];
        // Each measurement takes 28 bytes. For m = 2 it starts at 412, its two stimulus values lie
        // at 416 and 424, its amplitudes at 432 and 436, and the next one starts at 440. Entries
        // after the twentieth are dropped.
        const std::size_t at = 356 + 28 * m;
        r.U8(at, I(e, 1));
        r.U8(at + 1, I(e, 2));
        r.F64(at + 4, ColumnReal(V(e, 3)));
        r.F64(at + 12, ColumnReal(V(e, 4)));
        r.I32(at + 20, I(e, 5));
        r.I32(at + 24, I(e, 6));
    }
    return std::string(r.view());
}

std::string Rx9PowerMeterSettings(const std::vector<std::string>& pm) {
    LeRecord r(kRx9PowerMeterSettingsSize);
    r.U8(0, I(pm, 1));
    r.I64(4, I(pm, 2));
    r.I32(12, I(pm, 3));
    r.I32(16, I(pm, 4));
    r.I32(20, I(pm, 5));
    r.U8(24, I(pm, 6));
    r.U8(25, I(pm, 7));
    r.U8(26, I(pm, 8));
    r.I32(28, I(pm, 9));
    return std::string(r.view());
}

void AppendRx9ItemRow(std::int64_t id, std::int64_t status, std::int64_t type, std::string_view settings,
                      RecordBytes& rows) {
    LeRecord r(kRx9ItemRowSize);
    r.I32(0, id);
    r.I32(4, status);
    r.I32(8, type);
    // The area from byte 12 to the row's end is 4000 bytes, so both the 1893-byte and the
    // 1062-byte settings fit.
    r.Bytes(12, settings);
    r.AppendTo(rows);
}

std::string ChannelTablePayload(ChannelTableReply& reply) {
    std::string out = ChannelHead(reply.kind, reply.rowCount, reply.parameters);
    Append(out, reply.rows);
    // Taken over head and rows before the checksum itself is appended, so it does not cover its
    // own four bytes.
    reply.checksum = Checksum(out);
    AppendU32(out, reply.checksum);
    return out;
}

std::string WorkOrderPayload(const WorkOrderDataRecord& record) {
    LeRecord head(kWorkOrderHeadSize);
    head.U32(0, 200);
    head.I32(4, record.workOrderId);
    head.I32(8, record.status);
    head.Text(32, 20, FieldText(record.userId, sizeof record.userId));
    head.I32(72, record.createDate);
    head.I32(76, record.createTime);
    // The 836-byte project rows follow the head directly, with no checksum behind them, so this
    // count is what the head says about their length.
    head.U32(80, record.projectCount);
    std::string out(head.view());
    Append(out, record.rows);
    return out;
}

std::string Kt310ProjectPayload(Kt310ProjectRecord& record) {
    LeRecord head(kProjectHeadSize);
    head.U32(0, 200);
    head.I32(4, record.projectId);
    head.Text(32, 20, FieldText(record.userId, sizeof record.userId));
    head.Text(72, 50, FieldText(record.addressName, sizeof record.addressName));
    head.U32(124, record.createDate);
    head.U32(128, record.createTime);
    head.U32(132, record.limitFlag);
    head.Text(136, 20, FieldText(record.limitName, sizeof record.limitName));
    head.Text(156, 10, FieldText(record.planName, sizeof record.planName));
    head.U32(168, record.itemCount);
    // One byte per code, at most 256, which fills bytes 172 to 427.
    for (std::size_t i = 0; i < record.itemCount && i < 256; ++i) head.U8(172 + i, record.itemCodes[i]);
    head.U32(1328, 1000);
    head.U32(1332, record.limitLineCount);
    if (record.limitFlag != 0) {
        // The sum covers the 208 bytes from 1328 to 1535 and is stored right behind them. It must
        // follow the two writes above, which lie in that range; with the flag off it stays zero.
        head.U32(1536, static_cast<std::uint32_t>(SumBytes(head.view().data() + 1328, 208)));
    }
    std::string out(head.view());
    Append(out, record.limitLines);
    // Built apart from the rest so that its checksum covers only the channel head and rows. With 2
    // limit lines and 3 channels the section starts at 1540 + 320 = 1860, its checksum lies at
    // 2540 and the test items start at 2544.
    std::string section = ChannelHead(200, record.channelCount, record.planParameters);
    Append(section, record.channels);
    record.channelChecksum = Checksum(section);
    out += section;
    AppendU32(out, record.channelChecksum);
    Append(out, record.items);
    return out;
}

std::string Rx9ProjectPayload(const Rx9ProjectRecord& record) {
    LeRecord head(kRx9HeadSize);
    head.U32(0, 200);
    head.I32(4, record.projectId);
    head.Text(32, 20, FieldText(record.userId, sizeof record.userId));
    head.U32(124, record.createDate);
    head.U32(128, record.createTime);
    // The item count sits at 132, where the KT310 project head has its limit flag, so the two
    // heads cannot be read alike.
    head.U32(132, record.itemCount);
    std::string out(head.view());
    Append(out, record.items);
    return out;
}
