/*
 * Turns the raw bytes of an instrument's history files into fixed in-memory structs. A decoder
 * first checks the file length by the rule of its kind; an accepted length guarantees that every
 * offset read later exists, so the reads carry no bounds checks. Date, time, header values and
 * records are then picked out at fixed offsets through one little-endian reader, which also
 * applies the no-value rule to integers. The global buffers are defined here, but the decoders
 * fill only the buffer the caller passes in.
 */
#include "history/kt150_history_files.h"

#include <charconv>
#include <cstring>

Kt150QamHistory g_kt150QamHistory;
Kt150TiltLevelHistory g_kt150TiltLevelHistory;
Kt150LimitHistory g_kt150LimitHistory;
Kt150SpectrumHistory g_kt150SpectrumHistory;
std::array<char, kKt150ProjectBlockLength> g_kt150ProjectBlock{};

namespace {

// 250 records of 52 bytes. ReadRecords does not check against kKt150MaxRecords, so this limit is
// what keeps it inside the `records` array; change the two together.
constexpr std::size_t kMaxShortHeaderRecordBytes = 13000;  // QAM
// 250 records of 48 bytes, the same bound for the shorter record.
constexpr std::size_t kMaxLevelRecordBytes = 12000;        // Tilt, Level, Limit

Kt150HistoryInfoBlock MakeInfoTemplate() {
    // Zeroing first supplies the terminators: the copies below leave them out.
    Kt150HistoryInfoBlock block{};
    std::memcpy(block.version, "V1.00", 5);
    std::memcpy(block.model, "KT150", 5);
    std::memcpy(block.maker, "Pelmora", 7);
    return block;
}

const Kt150HistoryInfoBlock kInfoTemplate = MakeInfoTemplate();

// A field whose bytes are all 0x80 carries no value and reads as 0.
class FieldReader {
public:
    // Keeps the bare pointer without a length: the caller must have checked the file length, and
    // the bytes must outlive the reader.
    explicit FieldReader(const uint8_t* base) : base_(base) {}

    uint8_t U8(std::size_t at) const { return base_[at] == 0x80 ? 0 : base_[at]; }
    // -128 is the byte 0x80, so it reads as 0.
    int8_t I8(std::size_t at) const { return static_cast<int8_t>(U8(at)); }
    int16_t I16(std::size_t at) const {
        const uint16_t v = static_cast<uint16_t>(base_[at] | base_[at + 1] << 8);
        return v == 0x8080 ? 0 : static_cast<int16_t>(v);
    }
    // Built byte by byte, so any alignment and host byte order will do. The casts come before the
    // shifts because a byte of 0x80 or more, promoted to int, would be shifted into the sign bit.
    int32_t I32(std::size_t at) const {
        const uint32_t v = static_cast<uint32_t>(base_[at]) | static_cast<uint32_t>(base_[at + 1]) << 8 |
                           static_cast<uint32_t>(base_[at + 2]) << 16 |
                           static_cast<uint32_t>(base_[at + 3]) << 24;
        return v == 0x80808080u ? 0 : static_cast<int32_t>(v);
    }
    // No no-value rule here: the bits go through unchanged.
    float F32(std::size_t at) const {
        const uint32_t bits = static_cast<uint32_t>(base_[at]) | static_cast<uint32_t>(base_[at + 1]) << 8 |
                              static_cast<uint32_t>(base_[at + 2]) << 16 |
                              static_cast<uint32_t>(base_[at + 3]) << 24;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    const uint8_t* base_;
};

void ReadRecord(const FieldReader& r, Kt150LevelRecord& rec) {
    // Clears what an earlier decode left and zeroes unreadAt29, which no line below sets. Limit
    // relies on this, as its buffer is not reset first.
    rec = Kt150LevelRecord{};
    rec.i8At0 = r.I8(0);
    rec.u8At1 = r.U8(1);
    rec.flagsAt2 = r.U8(2);
    rec.u8At3 = r.U8(3);
    rec.i32At4 = r.I32(4);
    rec.i32At8 = r.I32(8);
    rec.i32At12 = r.I32(12);
    rec.i16At16 = r.I16(16);
    rec.i16At18 = r.I16(18);
    for (std::size_t i = 0; i < 4; ++i) rec.textAt20[i] = r.U8(20 + i);
    rec.i32At24 = r.I32(24);
    rec.u8At28 = r.U8(28);
    rec.i32At36 = r.I32(36);
    rec.i32At40 = r.I32(40);
    rec.i32At44 = r.I32(44);
}

void ReadRecord(const FieldReader& r, Kt150QamRecord& rec) {
    // The cast selects the overload for the 48 shared bytes; without it this function would call
    // itself forever.
    ReadRecord(r, static_cast<Kt150LevelRecord&>(rec));
    rec.i32At48 = r.I32(48);
}

// Every whole record after the header; the in-memory record has the size of the file's.
template <class Record>
int32_t ReadRecords(std::span<const uint8_t> file, std::size_t headerLength, Record* records) {
    // Needs a file at least as long as the header, or the unsigned subtraction wraps. A 404-byte
    // QAM file gives (404 - 300) / 52 = 2.
    const auto count = static_cast<int32_t>((file.size() - headerLength) / sizeof(Record));
    for (int32_t i = 0; i < count; ++i) {
        ReadRecord(FieldReader(file.data() + headerLength + i * sizeof(Record)), records[i]);
    }
    return count;
}

void ReadDateTime(const FieldReader& r, Kt150HistoryInfoBlock& info) {
    info.date = r.I32(kKt150DateOffset);
    info.time = r.I32(kKt150TimeOffset);
}

// Records of `recordLength` bytes after a header of `headerLength`: at least one, at most maxBytes.
bool IsRecordAreaValid(std::size_t length, std::size_t headerLength, std::size_t recordLength,
                       std::size_t maxBytes) {
    // Refuses a file with no records and keeps the subtraction below from wrapping.
    if (length <= headerLength) return false;
    const std::size_t bytes = length - headerLength;
    return bytes <= maxBytes && bytes % recordLength == 0;
}

// Count 0, every value 0, the info block from its template.
template <class History>
void ResetHistory(History& h) {
    std::memset(&h, 0, sizeof h);
    // Must follow the memset, which would wipe the texts.
    h.info = kInfoTemplate;
}

// QAM, Tilt and Level: the 300-byte header gives date and time, then the records follow.
template <class History>
bool DecodeShortHeaderHistory(int kind, std::span<const uint8_t> file, History& out) {
    if (!IsKt150HistoryLengthValid(kind, file.size())) return false;
    ResetHistory(out);
    ReadDateTime(FieldReader(file.data()), out.info);
    // The element type of out.records sets the stride, 52 or 48 bytes, and must match the record
    // length checked for `kind`.
    out.count = ReadRecords(file, kKt150ShortHeaderLength, out.records);
    return true;
}

}  // namespace

void ResetKt150HistoryImage(int kind) {
    switch (kind) {
        case kKt150HistoryQam:
            ResetHistory(g_kt150QamHistory);
            break;
        case kKt150HistoryTilt:
        case kKt150HistoryLevel:
            ResetHistory(g_kt150TiltLevelHistory);
            break;
        case kKt150HistorySpectrum:
            ResetHistory(g_kt150SpectrumHistory);
            break;
        default:
            break;
    }
}

bool IsKt150HistoryLengthValid(int kind, std::size_t length) {
    switch (kind) {
        case kKt150HistoryCm:
            return true;
        case kKt150HistoryQam:
            return IsRecordAreaValid(length, kKt150ShortHeaderLength, kKt150QamRecordLength,
                                     kMaxShortHeaderRecordBytes);
        case kKt150HistoryTilt:
        case kKt150HistoryLevel:
            return IsRecordAreaValid(length, kKt150ShortHeaderLength, kKt150LevelRecordLength,
                                     kMaxLevelRecordBytes);
        case kKt150HistoryLimit:
            return IsRecordAreaValid(length, kKt150LongHeaderLength, kKt150LevelRecordLength,
                                     kMaxLevelRecordBytes);
        case kKt150HistorySpectrum:
            // The first test guards the subtraction in the second. The shortest accepted file has
            // 400 + 301 * 12 = 4012 bytes.
            return length >= kKt150LongHeaderLength &&
                   length - kKt150LongHeaderLength >= kKt150SpectrumDataLength;
        default:
            return false;
    }
}

std::size_t Kt150HistoryMaxBytes(int kind) {
    switch (kind) {
        case kKt150HistoryQam:
            return kKt150ShortHeaderLength + kMaxShortHeaderRecordBytes;  // 13300
        case kKt150HistoryTilt:
        case kKt150HistoryLevel:
            return kKt150ShortHeaderLength + kMaxLevelRecordBytes;  // 12300
        case kKt150HistoryLimit:
            return kKt150LongHeaderLength + kMaxLevelRecordBytes;  // 12400
        default:
            return kKt150OpenHistoryMaxBytes;
    }
}

bool DecodeKt150QamHistory(std::span<const uint8_t> file, Kt150QamHistory& out) {
    return DecodeShortHeaderHistory(kKt150HistoryQam, file, out);
}

bool DecodeKt150LevelHistory(std::span<const uint8_t> file, Kt150TiltLevelHistory& out) {
    // Tilt stands for both kinds, which share one length rule and one record layout.
    return DecodeShortHeaderHistory(kKt150HistoryTilt, file, out);
}

bool DecodeKt150LimitHistory(std::span<const uint8_t> file, Kt150LimitHistory& out) {
    if (!IsKt150HistoryLengthValid(kKt150HistoryLimit, file.size())) return false;
    const FieldReader header(file.data());
    // No reset comes before this: records past the new count keep the previous file's values, so
    // readers must stop at `count`.
    for (std::size_t i = 0; i < 8; ++i) out.header[i] = header.I32(kKt150ShortHeaderLength + 4 * i);
    ReadDateTime(header, out.info);
    out.count = ReadRecords(file, kKt150LongHeaderLength, out.records);
    return true;
}

bool DecodeKt150SpectrumHistory(std::span<const uint8_t> file, Kt150SpectrumHistory& out) {
    if (!IsKt150HistoryLengthValid(kKt150HistorySpectrum, file.size())) return false;
    ResetHistory(out);
    const FieldReader r(file.data());
    out.count = kKt150SpectrumPoints;
    ReadDateTime(r, out.info);
    // Copied field by field because the file packs these values (an int32 at 326, another at 337)
    // while the struct is aligned.
    Kt150SpectrumHeader& h = out.header;
    h.i32At300 = r.I32(300);
    h.i32At304 = r.I32(304);
    h.i32At308 = r.I32(308);
    h.i32At312 = r.I32(312);
    h.i32At316 = r.I32(316);
    h.u8At320 = r.U8(320);
    h.u8At321 = r.U8(321);
    h.u8At322 = r.U8(322);
    h.u8At323 = r.U8(323);
    h.u8At324 = r.U8(324);
    h.u8At325 = r.U8(325);
    h.i32At326 = r.I32(326);
    h.i32At330 = r.I32(330);
    h.u8At334 = r.U8(334);
    h.u8At335 = r.U8(335);
    h.u8At336 = r.U8(336);
    h.i32At337 = r.I32(337);
    for (int i = 0; i < kKt150SpectrumPoints; ++i) {
        // The last point, i = 300, starts at 4000 and ends at 4012, the minimum length.
        const FieldReader p(file.data() + kKt150LongHeaderLength + i * kKt150SpectrumPointLength);
        out.points[i].level = RoundKt150Level(p.F32(0));
        out.points[i].i32At4 = p.I32(4);
        out.points[i].i32At8 = p.I32(8);
    }
    return true;
}

float RoundKt150Level(float level) {
    // Two decimals of the exact value, as "%0.2f" writes them, read back as a number; the "C"
    // forms of <charconv> keep the locale's decimal point out of it. The buffer fits every float.
    char text[64];
    // Widening to double is exact, so the rounding sees the float's true value. to_chars writes no
    // terminator; written.ptr marks the end for the read below.
    const auto written =
        std::to_chars(text, text + sizeof text, static_cast<double>(level), std::chars_format::fixed, 2);
    if (written.ec != std::errc()) return level;
    double value = 0;
    const auto read = std::from_chars(text, written.ptr, value);
    if (read.ec != std::errc()) return level;
    return static_cast<float>(value);
}
