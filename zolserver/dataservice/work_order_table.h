// The work-order table of a KT310-listener connection: the rows behind its work-order list (name,
// creation time, id, reported status), filled, sorted and cut by the list request and read again
// by its follow-up. Main thread only, inside the request service.
#pragma once

#include <string>

void AppendWorkOrderRow(int n, const std::u16string& name, const std::u16string& createTime,
                        const std::u16string& id, const std::u16string& status);
// Before `row` when it is below the count, appended when it equals the count, else nothing.
void InsertWorkOrderRow(int n, std::size_t row, const std::u16string& name, const std::u16string& createTime,
                        const std::u16string& id, const std::u16string& status);
void RemoveWorkOrderRow(int n, std::size_t row);
std::size_t GetWorkOrderRowCount(int n);
// The texts of a row; empty at or past the count.
std::u16string GetWorkOrderName(int n, std::size_t row);
std::u16string GetWorkOrderCreateTime(int n, std::size_t row);
std::u16string GetWorkOrderId(int n, std::size_t row);
std::u16string GetWorkOrderStatus(int n, std::size_t row);
void ClearWorkOrderTable(int n);
// Oldest creation time first ("YYYY-MM-DD HH:MM:SS"); rows of equal times keep their order, and a
// row whose time does not read as one never moves past its neighbour, nor a neighbour past it.
void SortWorkOrdersByCreateTime(int n);
