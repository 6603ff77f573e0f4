// The CSV history sections that are one plain table: a title row, a column-header row, then one
// data row per measured item. Each parser reads its section of the connection's upload from
// startRow on into the connection's tables; false (logged) leaves the tables empty.
#pragma once

#include "history/csv_text_table.h"
#include "history/history_records.h"

bool ParseCsvChannelScan(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvChannelScanResult(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvAnalogChannelTest(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvDigitalChannelTest(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvTilt(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvSpectrumSetting(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvSpectrum(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvCmInformation(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvCmConfigureFile(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
bool ParseCsvGisInformation(CsvHistoryTables& t, const CsvTextTable& table, int startRow);
