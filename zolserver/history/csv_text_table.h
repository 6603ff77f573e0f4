// One uploaded CSV history text cut into numbered rows and numbered cells (both from 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Cuts a line at every `separator`; a trailing empty field gives no cell. No quoting of any kind.
std::vector<std::string_view> SplitCsvLine(std::string_view line, char separator);

// An empty table holds no memory and only zero bytes, so that a connection's record can hold one
// in a constant-initialised table (no virtual destructor either: nothing derives from it).
class CsvTextTable {
public:
    constexpr CsvTextTable() = default;

    // Replaces the table with the rows of `text` (which ends at its first NUL byte). Lines end at
    // CR; the byte after each CR is skipped unseen, and bytes after the last CR are not part of
    // the table. An empty line keeps one cell, CR LF, so that the parsers can see it. Only
    // exhaustion of memory makes it fail.
    bool Parse(std::string_view text);

    // The cell at (row, column), or null when the table has no such row or the row no such column.
    const std::string* GetCell(int row, int column) const;

    // Number of rows (the line count); rows 1 to RowCount() exist, each maybe without cells.
    int RowCount() const { return m_rowStarts.empty() ? 0 : static_cast<int>(m_rowStarts.size()) - 1; }

    // The same rows of the same cells.
    friend bool operator==(const CsvTextTable& a, const CsvTextTable& b) {
        return a.RowCount() == b.RowCount() && a.m_cells == b.m_cells &&
               (a.RowCount() == 0 || a.m_rowStarts == b.m_rowStarts);
    }

private:
    // Cells of all rows in order; row r (from 1) owns cells [m_rowStarts[r-1], m_rowStarts[r]).
    // Empty before the first Parse.
    std::vector<std::string> m_cells;
    std::vector<std::size_t> m_rowStarts;
};
