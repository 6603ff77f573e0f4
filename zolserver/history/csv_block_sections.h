// The CSV history sections made of repeated blocks: a channel-info header with its channel rows,
// then a measurement header with the rows measured on that channel. Each parser reads its
// section of the connection's upload from startRow on; false (logged) leaves the tables empty.
#pragma once

#include "history/csv_text_table.h"
#include "history/history_records.h"

bool ParseCsvConstellation(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvCmDownstream(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvCmUpstream(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvEqualizerTaps(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
