// The CSV history sections that are one plain table: a title row, a column-header row, then one
// data row per measured item. Each parser reads its section of connection s's upload from
// startRow on into that connection's tables; false (logged) leaves the tables empty.
#pragma once

#include "history/csv_text_table.h"

bool ParseCsvChannelScan(int s, const CsvTextTable& table, int startRow);
bool ParseCsvChannelScanResult(int s, const CsvTextTable& table, int startRow);
bool ParseCsvAnalogChannelTest(int s, const CsvTextTable& table, int startRow);
bool ParseCsvDigitalChannelTest(int s, const CsvTextTable& table, int startRow);
bool ParseCsvTilt(int s, const CsvTextTable& table, int startRow);
bool ParseCsvSpectrumSetting(int s, const CsvTextTable& table, int startRow);
bool ParseCsvSpectrum(int s, const CsvTextTable& table, int startRow);
bool ParseCsvCmInformation(int s, const CsvTextTable& table, int startRow);
bool ParseCsvCmConfigureFile(int s, const CsvTextTable& table, int startRow);
bool ParseCsvGisInformation(int s, const CsvTextTable& table, int startRow);
