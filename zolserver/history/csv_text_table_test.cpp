/*
 * Checks how CSV text is cut into rows and cells, through both the table class and the bare line
 * splitter. A parameterised suite parses each sample text, has Dump rebuild the rows by way of
 * GetCell, and compares them with the expected nested vectors. Separate tests cover absent cells,
 * reuse of one table, many rows, and splitting without trimming.
 */
#include "history/csv_text_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Each row as its cells; a row without cells is an empty vector.
using Rows = std::vector<std::vector<std::string>>;

// The inner loop ends at the first null from GetCell. An empty cell is a non-null pointer to an
// empty string, so "A,,B" still gives three cells.
Rows Dump(const CsvTextTable& table) {
    Rows rows;
    for (int row = 1; row <= table.RowCount(); ++row) {
        std::vector<std::string> cells;
        for (int column = 1; const std::string* cell = table.GetCell(row, column); ++column)
            cells.push_back(*cell);
        rows.push_back(cells);
    }
    return rows;
}

struct ParseCase {
    const char* what;
    std::string text;
    Rows rows;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ParseCase's namespace;
// failures then show the label instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class CsvTextTableParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CsvTextTableParse, GivesTheRowsAndCells) {
    CsvTextTable table;
    ASSERT_TRUE(table.Parse(GetParam().text));
    EXPECT_EQ(Dump(table), GetParam().rows);
}

// The NUL case passes its length, 7, because a string built from the bare literal would stop at
// the NUL and never test the cut. In "A\rB\r\n" the first CR is at 1, so reading resumes at 3,
// past the B, where the next CR makes an empty line.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvTextTableParse,
    ::testing::Values(
        ParseCase{"empty line keeps a CR LF cell", "A,B\r\n\r\nC\r\n", {{"A", "B"}, {"\r\n"}, {"C"}}},
        ParseCase{"last line without CR LF is dropped", "A\r\nB", {{"A"}}},
        ParseCase{"line feeds alone end no line", "A\nB\n", {}}, ParseCase{"no CR at all", "A,B", {}},
        ParseCase{"empty text", "", {}},
        ParseCase{"line of spaces has no cells", "   \r\nx\r\n", {{}, {"x"}}},
        ParseCase{"spaces trimmed around line and cells", " x , y ,z \r\n", {{"x", "y", "z"}}},
        ParseCase{"tab is kept", "\tx\r\n", {{"\tx"}}},
        ParseCase{"quotes have no meaning", "\"a,b\"\r\n", {{"\"a", "b\""}}},
        ParseCase{"inner empty cells", "A,,B\r\n", {{"A", "", "B"}}},
        ParseCase{"trailing comma gives no cell", "A,\r\n", {{"A"}}},
        ParseCase{"two trailing commas give one empty cell", "A,,\r\n", {{"A", ""}}},
        ParseCase{"three commas", ",,,\r\n", {{"", "", ""}}},
        ParseCase{"leading comma", ",A\r\n", {{"", "A"}}},
        ParseCase{"text ending in a bare CR", "A,B\r", {{"A", "B"}}},
        ParseCase{"second line ending in a bare CR", "A\r\nB\r", {{"A"}, {"B"}}},
        ParseCase{"lone CR is one empty line", "\r", {{"\r\n"}}},
        ParseCase{"byte after a CR is skipped unseen", "A\rB\r\n", {{"A"}, {"\r\n"}}},
        ParseCase{"line feed inside a line is an ordinary byte", "A\nB\r\n", {{"A\nB"}}},
        ParseCase{"text ends at its first NUL", std::string("A\r\n\0B\r\n", 7), {{"A"}}},
        ParseCase{
            "non-ASCII bytes are kept as received", "\xB2\xE2,\xC3\xBC\r\n", {{"\xB2\xE2", "\xC3\xBC"}}}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores here and needs unique names, so
        // labels must still differ after the replacement: "tab is kept" becomes tab_is_kept.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(CsvTextTable, AbsentRowsAndColumnsAreNull) {
    CsvTextTable table;
    ASSERT_TRUE(table.Parse("A,B\r\n\r\nC\r\n"));
    EXPECT_EQ(table.GetCell(0, 1), nullptr);
    EXPECT_EQ(table.GetCell(1, 0), nullptr);
    EXPECT_EQ(table.GetCell(1, 3), nullptr);
    EXPECT_EQ(table.GetCell(4, 1), nullptr);
    EXPECT_EQ(table.GetCell(-1, -1), nullptr);
    // An assertion that ends the test, since the next line dereferences the pointer.
    ASSERT_NE(table.GetCell(2, 1), nullptr);
    EXPECT_EQ(*table.GetCell(2, 1), "\r\n");
}

TEST(CsvTextTable, ParsingAShorterTextLeavesNothingOfTheEarlierOne) {
    CsvTextTable table;
    ASSERT_TRUE(table.Parse("A,B,C\r\nD\r\nE\r\n"));
    ASSERT_TRUE(table.Parse("x\r\n"));
    EXPECT_EQ(Dump(table), (Rows{{"x"}}));
    // Column 2 of row 1 held "B" in the earlier text, so a leftover cell or offset would show
    // here.
    EXPECT_EQ(table.GetCell(1, 2), nullptr);
    EXPECT_EQ(table.GetCell(2, 1), nullptr);
}

TEST(CsvTextTable, ManyRowsKeepTheirNumbers) {
    std::string text;
    // Row i holds i and 2i, so a cell's value tells which row it came from: row 4321 must give
    // 4321 and 8642.
    for (int i = 1; i <= 5000; ++i) text += std::to_string(i) + "," + std::to_string(i * 2) + "\r\n";
    CsvTextTable table;
    ASSERT_TRUE(table.Parse(text));
    ASSERT_EQ(table.RowCount(), 5000);
    EXPECT_EQ(*table.GetCell(4321, 1), "4321");
    EXPECT_EQ(*table.GetCell(4321, 2), "8642");
}

struct SplitCase {
    std::string line;
    std::vector<std::string> cells;
};

TEST(SplitCsvLine, CutsAtEverySeparator) {
    const SplitCase cases[] = {
        {"A,,B", {"A", "", "B"}}, {",A", {"", "A"}}, {"A,", {"A"}}, {"A,,", {"A", ""}},
        {",,,", {"", "", ""}},    {"A", {"A"}},      {"", {}},      {" a , b ", {" a ", " b "}},
    };
    for (const SplitCase& c : cases) {
        std::vector<std::string> cells;
        // The views point into c.line and are copied into strings so that they compare with the
        // expected cells.
        for (std::string_view cell : SplitCsvLine(c.line, ',')) cells.emplace_back(cell);
        EXPECT_EQ(cells, c.cells) << "line: " << c.line;
    }
    // With ';' as separator the comma is an ordinary byte, and the final ';' gives no third cell.
    std::vector<std::string> cells;
    for (std::string_view cell : SplitCsvLine("a;b,c;", ';')) cells.emplace_back(cell);
    EXPECT_EQ(cells, (std::vector<std::string>{"a", "b,c"}));
}

}  // namespace
