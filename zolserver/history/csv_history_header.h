// The head of a CSV history upload: the file header (which also decides the code page of the
// whole file) and the [Content] list of the sections that follow.
#pragma once

#include <string_view>

#include "history/csv_text_table.h"
#include "history/history_records.h"

// The digits '0' to '9' of the text, in order, read as a decimal number (0 without digits;
// a number too large for an int gives the largest int).
int ParseVersionNumber(std::string_view text);

// Reads the header of the connection's upload into its csvHeaders and sets its code page, level
// unit and row cursor; clears the upload-failed flag. False (logged) for a header that does not
// parse or an upload that says it was synchronised already.
bool ParseCsvHistoryHeader(CsvHistoryTables& t, const CsvTextTable& table);

// Reads the [Content] list from startRow on and sets the connection's section flags.
bool ParseCsvContentSection(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
