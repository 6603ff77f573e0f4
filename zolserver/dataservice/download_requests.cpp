/*
 * Answers the download requests from the database: it reads firmware, channel_data or
 * c_cmts_hist_span and leaves the result in the record of connection n. RunDownloadRequest picks a
 * function by code; each opens a transaction, checks its table, resets its own answer and fills it
 * from the rows read. Lists become comma-separated UTF-8 text, and a channel table becomes a
 * ChannelTableReply with packed rows and a ready flag. kFailed means that the request could not be
 * carried out, whereas no match gives kDone with an empty text or flag 0, so a caller has to look
 * at both the result and the answer.
 */
#include "dataservice/download_requests.h"

#include <cstring>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "dataservice/download_blocks.h"
#include "dataservice/sql_transaction.h"
#include "platform/codepage.h"

namespace {

constexpr std::size_t kValueWidth = 256;
constexpr std::size_t kTableNameBytes = 49;

// Used for the words put into log lines, so that they share the encoding of the instrument's table
// name, which ChannelTable logs as it arrived.
std::string Gbk(std::string_view utf8) { return platform::Utf8ToGbkLossy(utf8); }

// Builds the width list for ReadRows, one entry per selected column. Widths(20, 8, 256) gives 20
// for `id` and 256 for each of value4 to value10. A count of 0 gives an empty list.
std::vector<std::size_t> Widths(std::size_t first, std::size_t count, std::size_t rest) {
    std::vector<std::size_t> widths(count, rest);
    if (count > 0) widths[0] = first;
    return widths;
}

// Requests 16 and 17: the firmware row of the instrument's category.
TxnResult Firmware(int code, int n) {
    const bool version = code == TYPE_DEVSYSTEMVERSION_FIRMWARE;
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol",
                       version ? "KT310设备软件升级包版本号" : "KT310设备软件升级包下载路径");
    Kt310Connection& c = g_kt310Connections.At(n);
    TableText<char>& answer = version ? c.replyTexts : c.upgradePaths;
    if (!txn.CheckTable("firmware")) return TxnResult::kFailed;
    const KT310SessionInfo& s = c.sessions;
    // The category id is a fixed array, and strnlen keeps the read inside it when the text fills
    // it without a terminator.
    const std::int64_t type =
        DecimalValueOf(std::string_view(s.categoryId, strnlen(s.categoryId, sizeof s.categoryId)));
    std::string where;
    // The number decides first: 2015 means kt150, while 2003, 2071 and 211 mean kt310. Numbers
    // outside these ranges, such as 2020, fall through to the category name.
    if (type >= 2010 && type <= 2019) {
        where = "`type`='kt150'";
    } else if ((type >= 2000 && type <= 2009) || (type >= 2070 && type <= 2079) || type == 210 ||
               type == 211) {
        where = "`type`='kt310'";
    } else {
        std::string name;
        // The name comes from the session data, so it enters the condition only in the form
        // DeviceText returns. If that step fails, no statement is run.
        if (!txn.DeviceText(std::string_view(s.categoryName, strnlen(s.categoryName, sizeof s.categoryName)),
                            name))
            return TxnResult::kFailed;
        where = "`type`='" + name + "'";
    }
    std::vector<std::vector<std::string>> rows;
    const TxnResult read =
        txn.ReadRows("firmware", version ? "`version`" : "`path`", where, {version ? 50u : 260u}, rows);
    // Cleared before the result is judged, so that neither a failed nor an empty read leaves the
    // text of an earlier request behind.
    answer.clear();
    if (read == TxnResult::kFailed) return read;
    if (read == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表firmware中查询到的数据集内容为空值(设备类型数据不存在)%s",
                Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    // If several rows match, the last one read is the answer. The empty set has already returned
    // above, so back() has a row.
    answer = rows.back()[0];
    return TxnResult::kDone;
}

// Requests 18 and 20: name and listed text of every template or user table.
TxnResult TableList(int code, int n) {
    const bool user = code == TYPE_CHANPLAN_USER;
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol",
                       user ? "KT310设备用户频道表模版" : "KT310设备标准频道表模版");
    Kt310Connection& c = g_kt310Connections.At(n);
    TableText<char>& answer = user ? c.userTableNames : c.templateTableNames;
    if (!txn.CheckTable("channel_data")) return TxnResult::kFailed;
    // Tables and their channels share channel_data and are told apart by `item`. Here only the
    // table heads are read.
    const int item = user ? CHANNEL_DATA_ITEM_USER_TABLE : CHANNEL_DATA_ITEM_TEMPLATE_TABLE;
    std::vector<std::vector<std::string>> rows;
    const TxnResult read =
        txn.ReadRows("channel_data", "`value1`,`value3`", "`item`='" + std::to_string(item) + "'",
                     {kValueWidth, kValueWidth}, rows);
    answer.clear();
    if (read == TxnResult::kFailed) return read;
    if (read == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表channel_data中查询到的数据集内容为空值(%s类型数据不存在)%s",
                Gbk(user ? "用户频道表" : "标准频道表").c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    std::string text;
    // Both columns pass through ListField, so a row adds exactly two fields to the list. Rows (A,
    // x) and (B, y) give "A,x,B,y," and the last comma is then removed, which needs at least one
    // row.
    for (const std::vector<std::string>& row : rows)
        text += ListField(row[0]) + "," + ListField(row[1]) + ",";
    text.pop_back();
    answer = text;
    return TxnResult::kDone;
}

// Requests 19 and 21: one table by the name the instrument gave, with its channel rows.
TxnResult ChannelTable(int code, int n) {
    const bool user = code == TYPE_CHANDATA_USER;
    SqlTransaction txn(g_dbZol, ReconnectZolDb, "zol",
                       user ? "KT310设备用户频道表数据" : "KT310设备标准频道表数据");
    Kt310Connection& c = g_kt310Connections.At(n);
    ChannelTableReply& reply = user ? c.userTableReplies : c.templateTableReplies;
    std::uint8_t& ready = user ? c.userTableReady : c.templateTableReady;
    const char* kindWord = user ? "用户频道表" : "标准频道表";
    // The flag and the reply are reset before the first check, so each early return below leaves a
    // table that is not ready and has no rows from an earlier request.
    ready = 0;
    reply = ChannelTableReply{};
    reply.kind = user ? kUserTableKind : kTemplateTableKind;
    if (!txn.CheckTable("channel_data")) return TxnResult::kFailed;
    const std::string& gbkName = c.channelTableNames;
    if (gbkName.empty()) {
        txn.Log("KT310设备%s名称为空值异常...", Gbk(kindWord).c_str());
        return TxnResult::kFailed;
    }
    // The statement needs the exact name: one that does not fit its 49 bytes is refused, not cut.
    std::string utf8Name;
    // The limit counts UTF-8 bytes, not the GBK bytes received: 17 Chinese characters of three
    // bytes make 51 and are refused, though they take only 34 bytes in GBK.
    if (!platform::GbkToUtf8(gbkName, utf8Name) || utf8Name.size() > kTableNameBytes) {
        txn.Log("KT310设备%s名称(%s)长度超过%d字节异常...", Gbk(kindWord).c_str(), gbkName.c_str(),
                static_cast<int>(kTableNameBytes));
        return TxnResult::kFailed;
    }
    std::string name;
    if (!txn.Utf8Text(utf8Name, name)) return TxnResult::kFailed;
    const int tableItem = user ? CHANNEL_DATA_ITEM_USER_TABLE : CHANNEL_DATA_ITEM_TEMPLATE_TABLE;
    std::vector<std::vector<std::string>> tables;
    // Column 0 is `id`, and columns 1 to 7 are value4 to value10. The indexes into `table` below
    // depend on this order.
    TxnResult read = txn.ReadRows("channel_data", ("`id`," + ValueColumns(4, 10)).c_str(),
                                  "`item`='" + std::to_string(tableItem) + "' and `value1`='" + name + "'",
                                  Widths(20, 8, kValueWidth), tables);
    if (read == TxnResult::kFailed) return read;
    if (read == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表channel_data中查询到的数据集内容为空值(%s名称(%s)不存在)%s",
                Gbk(kindWord).c_str(), Gbk(utf8Name).c_str(), Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    // When more than one table has the name, the last one read is used.
    const std::vector<std::string>& table = tables.back();
    for (int i = 0; i < 5; ++i) reply.parameters[i] = static_cast<std::int32_t>(ColumnInteger(table[1 + i]));
    // The first five parameters are value4 to value8 for both kinds. The last two are value9 and
    // value10 for a template table but value10 and value9 for a user table: a head with 9 and 10
    // gives 10 and 9.
    reply.parameters[5] = static_cast<std::int32_t>(ColumnInteger(table[user ? 7 : 6]));
    reply.parameters[6] = static_cast<std::int32_t>(ColumnInteger(table[user ? 6 : 7]));
    // The number of value columns the row builders expect: 31 for a user channel, 13 for a
    // template channel. It sets both the column list and the widths, which must agree.
    const int last = user ? 31 : 13;
    std::vector<std::vector<std::string>> channels;
    read = txn.ReadRows(
        "channel_data", ValueColumns(1, last).c_str(),
        "`parentid`='" + std::to_string(ColumnInteger(table[0])) + "' and `item`='" +
            std::to_string(user ? CHANNEL_DATA_ITEM_USER_CHANNEL : CHANNEL_DATA_ITEM_TEMPLATE_CHANNEL) + "'",
        Widths(kValueWidth, static_cast<std::size_t>(last), kValueWidth), channels);
    if (read == TxnResult::kFailed) return read;
    // Set only once the channel read has not failed. A table without channels is therefore ready,
    // with rowCount 0, and differs from a table that was not found.
    ready = 1;
    if (read == TxnResult::kNotFound) {
        txn.Log(user ? "查询得到的KT310设备中用户频道表数据(表名:%s)结构体内容数量为零..."
                     : "查询得到的KT310设备中标准频道表(表名:%s)结构体内容数量为零...",
                Gbk(utf8Name).c_str());
        return TxnResult::kDone;
    }
    // rowCount has to equal the number of rows appended below, because reply.rows is a plain byte
    // buffer without marks between its rows.
    reply.rowCount = static_cast<std::uint32_t>(channels.size());
    reply.rows.reserve(channels.size() * (user ? kChannelPlanRowSize : kTemplateChannelRowSize));
    for (const std::vector<std::string>& row : channels) {
        if (user) {
            // row[3] is value4. It is passed as a number of its own, since AppendChannelPlanRow
            // takes that field as a separate argument.
            AppendChannelPlanRow(row, static_cast<std::uint32_t>(ColumnInteger(row[3])), reply.rows);
        } else {
            AppendTemplateChannelRow(row, reply.rows);
        }
    }
    return TxnResult::kDone;
}

// Request 62: the C-CMTS history send interval and alarm delay of every row.
TxnResult CcmtsTiming(int n) {
    // Unlike the other requests, this one uses the kt090 connection and its own reconnect
    // function.
    SqlTransaction txn(g_dbKt090, ReconnectKt090Db, "kt090",
                       "C-CMTS获取历史记录发送间隔时间和报警延时发送时间");
    TableText<char>& answer = g_kt310Connections.At(n).ccmtsTimingTexts;
    if (!txn.CheckTable("c_cmts_hist_span")) return TxnResult::kFailed;
    answer.clear();
    std::vector<std::vector<std::string>> rows;
    // The empty condition selects the whole table.
    const TxnResult read = txn.ReadRows("c_cmts_hist_span", "`cspan_time`,`calarm_time`", "", {20, 20}, rows);
    if (read == TxnResult::kFailed) return read;
    if (read == TxnResult::kNotFound) {
        txn.Log("根据查询条件在数据库表c_cmts_hist_span中查询到的数据集内容为空值%s",
                Gbk(kEmptySetLogTail).c_str());
        return TxnResult::kDone;
    }
    std::string text;
    // Rows (300, 60) and (600, 30) become "300,60,600,30" once the last comma is gone.
    for (const std::vector<std::string>& row : rows) text += row[0] + "," + row[1] + ",";
    text.pop_back();
    answer = text;
    return TxnResult::kDone;
}

}  // namespace

// ValueColumns(4, 6) gives `value4`,`value5`,`value6`. The comma goes before each column but the
// first, and a `from` above `to` gives an empty string.
std::string ValueColumns(int from, int to) {
    std::string columns;
    for (int k = from; k <= to; ++k)
        columns += (columns.empty() ? "`value" : ",`value") + std::to_string(k) + "`";
    return columns;
}

// Going byte by byte is correct in UTF-8, because the bytes of a multi-byte character are all 0x80
// or higher and cannot equal ','. Each replaced comma makes the text two bytes longer.
std::string ListField(std::string_view utf8) {
    std::string out;
    for (char ch : utf8) {
        if (ch == ',') {
            out += "\xEF\xBC\x8C";
        } else {
            out += ch;
        }
    }
    return out;
}

TxnResult RunDownloadRequest(int code, int n) {
    switch (code) {
        case TYPE_DEVSYSTEMVERSION_FIRMWARE:
        case TYPE_DEVSYSTEMUPGRADEPATH_FIRMWARE:
            return Firmware(code, n);
        case TYPE_CHANPLAN_NORMAL:
        case TYPE_CHANPLAN_USER:
            return TableList(code, n);
        case TYPE_CHANDATA_NORMAL:
        case TYPE_CHANDATA_USER:
            return ChannelTable(code, n);
        case TYPE_CMHISTORY_GETTIMESPAN:
            return CcmtsTiming(n);
        default:
            // The functions above turn an empty read into kDone, so kNotFound from here means only
            // that the code is unknown.
            return TxnResult::kNotFound;
    }
}
