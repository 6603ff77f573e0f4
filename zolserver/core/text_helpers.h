// Comma fields of request texts, date and time texts, binary digit and decimal texts. No state,
// no log lines; a missing field is answered with "-1", a malformed date or time with the empty text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::int32_t CountCommaFields(const std::u16string& text);
std::u16string GetCommaField(std::int32_t n, const std::u16string& text);
std::u16string GetCodeField(const std::u16string& request);
std::u16string GetSerialField(const std::u16string& request);
std::u16string GetSecondCommaField(const std::u16string& request);
std::u16string GetThirdCommaField(const std::u16string& request);
// The serial field of an identity reply ("maker,model,serial,version"): between the second and
// the third comma, blanks trimmed; "0" with fewer than three commas.
std::u16string GetIdnSerialField(const std::u16string& reply);
std::u16string FormatDateTimeNumbers(std::int32_t date, std::int32_t time);
std::u16string FormatTimeCompact(std::int64_t time);
// Seconds since 1970 as local time "YYYY-MM-DD HH:MM:SS"; empty when it has no local time.
std::string FormatLocalDateTime(std::int64_t time);
// The environment's wall clock now, as FormatLocalDateTime gives it.
std::string LocalNowDateTime();
std::u16string NormalizeDateText(const std::u16string& date);
std::u16string NormalizeTimeText(const std::u16string& time);
std::uint32_t ParseBinaryDigits(const char* text);

// A blank of narrow text: space, CR, LF or TAB.
constexpr bool IsNarrowBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// The decimal value of a narrow text: leading blanks skipped, an optional
// sign, then the digits up to the first other character; 0 without digits. Saturates at the
// limits of the type.
std::int64_t DecimalValueOf(std::string_view text);
