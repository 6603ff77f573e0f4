/*
 * Cuts CSV text into cells kept in one flat vector, with a second vector of offsets that marks
 * where each row begins. Parse fills both in one pass and shares its field splitter with
 * SplitCsvLine; GetCell turns a row and column into an index through the offsets.
 */
#include "history/csv_text_table.h"

#include <exception>

namespace {

std::string_view TrimSpaces(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
    return text.substr(begin, end - begin);
}

template <class Sink>
void ForEachCsvField(std::string_view line, char separator, Sink&& sink) {
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t next = line.find(separator, start);
        if (next == std::string_view::npos) {
            sink(line.substr(start));
            return;
        }
        sink(line.substr(start, next - start));
        start = next + 1;
    }
    // A line that ends with the separator (or is empty) has no cell after it.
}

}  // namespace

// The cells are views into `line`, untrimmed, so the caller must keep the line's bytes alive while
// using them.
std::vector<std::string_view> SplitCsvLine(std::string_view line, char separator) {
    std::vector<std::string_view> cells;
    ForEachCsvField(line, separator, [&](std::string_view field) { cells.push_back(field); });
    return cells;
}

bool CsvTextTable::Parse(std::string_view text) {
    static constexpr std::string_view kEmptyLineCell = "\r\n";
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    try {
        m_cells.clear();
        // The leading 0 is where row 1 starts; each line then appends its end, so there is one
        // offset more than there are rows.
        m_rowStarts.assign(1, 0);
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t cr = text.find('\r', pos);
            if (cr == std::string_view::npos) break;
            const std::string_view rawLine = text.substr(pos, cr - pos);
            // The byte after the CR (the LF of CR LF) is passed over; a CR that ends the text
            // leaves nothing to pass over.
            pos = cr + 2 <= text.size() ? cr + 2 : text.size();
            if (rawLine.empty()) {
                m_cells.emplace_back(kEmptyLineCell);
            } else {
                // Trimming comes before the cut: a line of spaces becomes empty and adds a row
                // without cells, and "A, " becomes "A," with one cell, not two.
                ForEachCsvField(TrimSpaces(rawLine), ',',
                                [&](std::string_view field) { m_cells.emplace_back(TrimSpaces(field)); });
            }
            m_rowStarts.push_back(m_cells.size());
        }
    } catch (const std::exception&) {  // out of memory
        m_cells.clear();
        m_rowStarts.assign(1, 0);
        return false;
    }
    return true;
}

const std::string* CsvTextTable::GetCell(int row, int column) const {
    if (row < 1 || row > RowCount() || column < 1) return nullptr;
    const std::size_t begin = m_rowStarts[row - 1];
    const std::size_t index = begin + static_cast<std::size_t>(column) - 1;
    // The next row's start bounds this one. With "A,B" as row 1 the offsets are 0 and 2, so column
    // 3 gives index 2 and null, not row 2's first cell.
    if (index >= m_rowStarts[row]) return nullptr;
    return &m_cells[index];
}
