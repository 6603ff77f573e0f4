// How the CSV parsers read a cell: decoded from the upload's code page, compared with the
// program's names ignoring the case of A-Z only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr int kCodePageGbk = 936;
inline constexpr int kCodePageUtf8 = 65001;

// The cell decoded into UTF-16 from code page 936 or 65001; bytes that do not decode become
// replacement characters rather than losing the cell.
std::u16string DecodeCsvCell(std::string_view cell, int codePage);

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);

// A (possibly absent) cell compared with a name, as decoded from the code page.
bool CsvCellEquals(const std::string* cell, int codePage, std::u16string_view name);

// A name written either bare or in the given brackets ("<Span>", "[Tilt]").
bool CsvCellEqualsBareOrBracketed(const std::string* cell, int codePage, std::u16string_view name,
                                  char16_t open, char16_t close);

// The cell that an empty line leaves (CR LF), or a lone CR.
bool IsEmptyLineCell(const std::string* cell);

// A text for a log line: in the system code page, cut to maxBytes without splitting a character.
std::string ToLogText(std::u16string_view text, std::size_t maxBytes);
