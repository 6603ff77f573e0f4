/*
 * Checks the work-order table of one connection through its public functions: sorting by creation
 * time, and inserting, removing and reading at the edges of the row range. The rows live outside
 * the fixture under the connection number, so it clears the table before a test and resets the
 * connection afterwards. Names are built from ids, so reading the ids back also checks that a
 * row's texts moved together.
 */
#include "dataservice/work_order_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connections/connection_tables.h"

namespace {

constexpr int kConn = 14;

class WorkOrderTable : public ::testing::Test {
protected:
    void SetUp() override { ClearWorkOrderTable(kConn); }
    void TearDown() override { g_kt310Connections.Reset(kConn); }
    static void Add(const std::u16string& time, const std::u16string& id) {
        AppendWorkOrderRow(kConn, u"n" + id, time, id, u"2");
    }
    static std::vector<std::u16string> Ids() {
        std::vector<std::u16string> ids;
        for (std::size_t r = 0; r < GetWorkOrderRowCount(kConn); ++r) {
            EXPECT_EQ(GetWorkOrderName(kConn, r), u"n" + GetWorkOrderId(kConn, r));
            ids.push_back(GetWorkOrderId(kConn, r));
        }
        return ids;
    }
};

TEST_F(WorkOrderTable, SortsOldestFirstAndKeepsEqualTimesInOrder) {
    Add(u"2024-03-01 10:00:00", u"1");
    Add(u"2023-12-31 23:59:59", u"2");
    Add(u"2024-01-15 08:00:00", u"3");
    Add(u"2024-01-15 08:00:00", u"4");
    SortWorkOrdersByCreateTime(kConn);
    EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"2", u"3", u"4", u"1"}));
}

TEST_F(WorkOrderTable, RowsWithoutATimeStayBetweenTheirNeighbours) {
    Add(u"2024-05-01 00:00:00", u"1");
    Add(u"", u"2");
    Add(u"2024-01-01 00:00:00", u"3");
    // Row 3 is older than row 1, but it cannot pass the row without a time.
    SortWorkOrdersByCreateTime(kConn);
    EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"1", u"2", u"3"}));
}

TEST_F(WorkOrderTable, InsertRemoveAndReadPastTheEnd) {
    RemoveWorkOrderRow(kConn, 0);
    EXPECT_EQ(GetWorkOrderRowCount(kConn), 0u);
    Add(u"t", u"1");
    // With one row present, 1 equals the count and appends, 0 then goes in front, and 5 is past
    // the count of 3 and adds nothing.
    InsertWorkOrderRow(kConn, 1, u"n2", u"t", u"2", u"6");
    InsertWorkOrderRow(kConn, 0, u"n0", u"t", u"0", u"3");
    InsertWorkOrderRow(kConn, 5, u"n9", u"t", u"9", u"3");
    EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"0", u"1", u"2"}));
    EXPECT_EQ(GetWorkOrderStatus(kConn, 2), u"6");
    EXPECT_EQ(GetWorkOrderId(kConn, 3), u"");
    RemoveWorkOrderRow(kConn, 1);
    EXPECT_EQ(Ids(), (std::vector<std::u16string>{u"0", u"2"}));
}

}  // namespace
