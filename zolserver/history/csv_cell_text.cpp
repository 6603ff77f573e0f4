/*
 * Decodes raw CSV cell bytes to UTF-16 and compares cells with program names, folding only A-Z.
 * Cells of pure ASCII are compared as bytes; others pass through DecodeCsvCell, which replaces bad
 * UTF-8 byte by byte or hands the cell to the GBK converter. The comparisons take a pointer
 * because a row may lack the cell, and an absent cell equals nothing. ToLogText goes the other
 * way, from UTF-16 to a bounded GBK string.
 */
#include "history/csv_cell_text.h"

#include "platform/codepage.h"

namespace {

bool IsAscii(std::string_view text) {
    for (char c : text) {
        // The cast matters where char is signed: 0xC2 would otherwise be negative and pass as
        // ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text) {
    // The text must not be empty, since byte(0) is read at once; the decoding loop calls only
    // while pos is inside the cell.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80) return 1;
    // 0x80-0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and leads
    // from 0xF5 up lie past U+10FFFF, so these all fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    // Has to come before the loop below, which indexes up to length - 1.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    if (lead == 0xED && byte(1) >= 0xA0) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;
    return length;
}

std::u16string DecodeUtf8Lenient(std::string_view cell) {
    std::u16string out;
    // Well-formed cells finish here; the byte-wise pass runs only after the strict conversion
    // refuses the cell.
    if (platform::Utf8ToUtf16(cell, out)) return out;
    // Decode the well-formed runs and put U+FFFD for each byte that starts no sequence.
    out.clear();
    // Bytes from runStart up to pos are well formed but not yet converted.
    std::size_t runStart = 0;
    std::size_t pos = 0;
    const auto flushRun = [&](std::size_t end) {
        if (end > runStart) {
            std::u16string piece;
            platform::Utf8ToUtf16(cell.substr(runStart, end - runStart), piece);
            out += piece;
        }
    };
    while (pos < cell.size()) {
        const std::size_t length = Utf8SequenceLength(cell.substr(pos));
        if (length == 0) {
            flushRun(pos);
            out.push_back(u'\xFFFD');
            // Steps over one byte, not the length the lead promised. For a cell ending in E6 96,
            // E6 fails as cut short and 96 then fails as a lead, giving two U+FFFD.
            ++pos;
            runStart = pos;
        } else {
            pos += length;
        }
    }
    // The last run has no bad byte after it to trigger a flush.
    flushRun(pos);
    return out;
}

}  // namespace

std::u16string DecodeCsvCell(std::string_view cell, int codePage) {
    if (IsAscii(cell)) return std::u16string(cell.begin(), cell.end());
    if (codePage == kCodePageUtf8) return DecodeUtf8Lenient(cell);
    // Each code page value other than 65001 is read as GBK.
    return platform::GbkToUtf16Lossy(cell);
}

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

namespace {

bool AsciiEqualsIgnoreCase(std::string_view ascii, std::u16string_view name) {
    if (ascii.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Widening the char is right only for ASCII: a negative char would turn into 0xFFxx.
        // Callers check IsAscii first.
        if (LowerAscii(static_cast<char16_t>(ascii[i])) != LowerAscii(name[i])) return false;
    }
    return true;
}

}  // namespace

bool CsvCellEquals(const std::string* cell, int codePage, std::u16string_view name) {
    if (cell == nullptr) return false;
    // An ASCII cell decodes to itself in both code pages: compare without decoding.
    if (IsAscii(*cell)) return AsciiEqualsIgnoreCase(*cell, name);
    return EqualsIgnoreAsciiCase(DecodeCsvCell(*cell, codePage), name);
}

bool CsvCellEqualsBareOrBracketed(const std::string* cell, int codePage, std::u16string_view name,
                                  char16_t open, char16_t close) {
    if (cell == nullptr) return false;
    if (IsAscii(*cell)) {
        const std::string_view text = *cell;
        if (AsciiEqualsIgnoreCase(text, name)) return true;
        // The size test comes first, so front and back never touch an empty text. "[tilt]" against
        // "Tilt": 6 == 4 + 2, then the 4 characters from index 1 are compared.
        return text.size() == name.size() + 2 && text.front() == open && text.back() == close &&
               AsciiEqualsIgnoreCase(text.substr(1, name.size()), name);
    }
    const std::u16string decoded = DecodeCsvCell(*cell, codePage);
    const std::u16string_view text = decoded;
    if (EqualsIgnoreAsciiCase(text, name)) return true;
    return text.size() == name.size() + 2 && text.front() == open && text.back() == close &&
           EqualsIgnoreAsciiCase(text.substr(1, name.size()), name);
}

bool IsEmptyLineCell(const std::string* cell) {
    return cell != nullptr && (*cell == "\r\n" || *cell == "\r");
}

std::string ToLogText(std::u16string_view text, std::size_t maxBytes) {
    // Converted before cutting, because maxBytes counts GBK bytes and not UTF-16 units.
    const std::string gbk = platform::Utf16ToGbkLossy(text);
    return std::string(platform::CutGbk(gbk, maxBytes));
}
