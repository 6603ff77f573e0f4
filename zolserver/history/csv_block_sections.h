// The CSV history sections made of repeated blocks: a channel-info header with its channel rows,
// then a measurement header with the rows measured on that channel. Each parser reads its
// section of connection s's upload from startRow on; false (logged) leaves the tables empty.
#pragma once

#include "history/csv_text_table.h"

bool ParseCsvConstellation(int s, const CsvTextTable& table, int startRow);
bool ParseCsvCmDownstream(int s, const CsvTextTable& table, int startRow);
bool ParseCsvCmUpstream(int s, const CsvTextTable& table, int startRow);
bool ParseCsvEqualizerTaps(int s, const CsvTextTable& table, int startRow);
