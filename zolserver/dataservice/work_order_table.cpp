/*
 * Keeps a connection's work orders as four parallel text columns: name, creation time, id and
 * status. Row r is entry r of each column, so a change has to touch all four or the rows fall
 * apart. The rows lie in the connection's record and outlive a request: the list request clears,
 * fills, sorts and trims them, and its follow-up reads them. No lock is taken here.
 */
#include "dataservice/work_order_table.h"

#include <utility>

#include "connections/connection_tables.h"

namespace {

StringColumns4Record& Table(int n) { return g_kt310Connections.At(n).csvHistory.sortedRowTables; }

// A row past the end reads as empty text, so the getters need no range check by the caller.
std::u16string Cell(int n, std::size_t column, std::size_t row) {
    const TextList& texts = Table(n)[column];
    return row < texts.size() ? texts[row] : std::u16string();
}

// The time as one comparable number, false when the text is not of the form YYYY-MM-DD HH:MM:SS
// with a possible date and time.
bool ReadTime(const std::u16string& t, long long& value) {
    // The length test comes first, so the fixed positions below all exist.
    if (t.size() != 19 || t[4] != u'-' || t[7] != u'-' || t[10] != u' ' || t[13] != u':' || t[16] != u':')
        return false;
    long long v = 0;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (t[i] < u'0' || t[i] > u'9') return false;
        // Digits run from year to second, so the larger number is the later time.
        v = v * 10 + (t[i] - u'0');
    }
    const int month = (t[5] - u'0') * 10 + (t[6] - u'0');
    const int day = (t[8] - u'0') * 10 + (t[9] - u'0');
    const int hour = (t[11] - u'0') * 10 + (t[12] - u'0');
    const int minute = (t[14] - u'0') * 10 + (t[15] - u'0');
    const int second = (t[17] - u'0') * 10 + (t[18] - u'0');
    // Days are tested against 31 in any month, which is enough for ordering.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    value = v;
    return true;
}

}  // namespace

void AppendWorkOrderRow(int n, const std::u16string& name, const std::u16string& createTime,
                        const std::u16string& id, const std::u16string& status) {
    StringColumns4Record& t = Table(n);
    t[0].push_back(name);
    t[1].push_back(createTime);
    t[2].push_back(id);
    t[3].push_back(status);
}

void InsertWorkOrderRow(int n, std::size_t row, const std::u16string& name, const std::u16string& createTime,
                        const std::u16string& id, const std::u16string& status) {
    StringColumns4Record& t = Table(n);
    // A row equal to the count appends; a larger one changes nothing.
    if (row > t[0].size()) return;
    const std::u16string texts[4] = {name, createTime, id, status};
    for (std::size_t c = 0; c < 4; ++c)
        t[c].insert(t[c].begin() + static_cast<std::ptrdiff_t>(row), texts[c]);
}

void RemoveWorkOrderRow(int n, std::size_t row) {
    StringColumns4Record& t = Table(n);
    if (row >= t[0].size()) return;
    for (std::size_t c = 0; c < 4; ++c) t[c].erase(t[c].begin() + static_cast<std::ptrdiff_t>(row));
}

std::size_t GetWorkOrderRowCount(int n) { return Table(n)[0].size(); }
std::u16string GetWorkOrderName(int n, std::size_t row) { return Cell(n, 0, row); }
std::u16string GetWorkOrderCreateTime(int n, std::size_t row) { return Cell(n, 1, row); }
std::u16string GetWorkOrderId(int n, std::size_t row) { return Cell(n, 2, row); }
std::u16string GetWorkOrderStatus(int n, std::size_t row) { return Cell(n, 3, row); }

void ClearWorkOrderTable(int n) {
    // Swapping frees the memory as well as the rows.
    for (TextList& column : Table(n).columns) TextList().swap(column);
}

void SortWorkOrdersByCreateTime(int n) {
    StringColumns4Record& t = Table(n);
    const std::size_t count = t[0].size();
    if (count < 2) return;
    for (std::size_t p = 0; p + 1 < count; ++p) {
        for (std::size_t j = 0; j + p + 1 < count; ++j) {
            long long a = 0;
            long long b = 0;
            // Oldest first, equal times keeping their order. A row with an unreadable time is
            // never swapped: it stays in place and the rows on either side are sorted separately.
            if (ReadTime(t[1][j], a) && ReadTime(t[1][j + 1], b) && a > b) {
                for (std::size_t c = 0; c < 4; ++c) std::swap(t[c][j], t[c][j + 1]);
            }
        }
    }
}
