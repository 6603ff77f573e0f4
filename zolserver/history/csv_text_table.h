// One uploaded CSV history text cut into numbered rows and numbered cells (both from 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Cuts a line at every `separator`; a trailing empty field gives no cell. No quoting of any kind.
std::vector<std::string_view> SplitCsvLine(std::string_view line, char separator);

class CsvTextTable {
public:
    CsvTextTable() = default;
    virtual ~CsvTextTable() = default;

    // Replaces the table with the rows of `text` (which ends at its first NUL byte). Lines end at
    // CR; the byte after each CR is skipped unseen, and bytes after the last CR are not part of
    // the table. An empty line keeps one cell, CR LF, so that the parsers can see it. Only
    // exhaustion of memory makes it fail.
    bool Parse(std::string_view text);

    // The cell at (row, column), or null when the table has no such row or the row no such column.
    const std::string* GetCell(int row, int column) const;

    // Number of rows (the line count); rows 1 to RowCount() exist, each maybe without cells.
    int RowCount() const { return static_cast<int>(m_rowStarts.size()) - 1; }

private:
    // Cells of all rows in order; row r (from 1) owns cells [m_rowStarts[r-1], m_rowStarts[r]).
    std::vector<std::string> m_cells;
    std::vector<std::size_t> m_rowStarts{0};
};
