/*
 * Reads the head of a CSV history upload into the connection's tables. The version cell picks the
 * code page first, because tags and values can only be decoded once it is known; then tag and
 * value rows are stored until an empty line. ParseCsvContentSection uses the code page stored by
 * ParseCsvHistoryHeader, so the header has to be parsed first. Each parser leaves csvRowCursors
 * one past the row where it stopped, which is where the next one can start.
 */
#include "history/csv_history_header.h"

#include <climits>
#include <string>

#include "core/log.h"
#include "history/csv_cell_text.h"
#include "history/history_records.h"

namespace {

// The position of a tag is cast to CsvHeaderField, so the order here has to follow that enum.
constexpr std::u16string_view kHeaderTags[kCsvHeaderFieldCount] = {
    u"Version", u"Machine Type", u"Serial Num",     u"Calibration Time", u"Operator Name", u"Operator ID",
    u"Company", u"Date",         u"Time",           u"Test address",     u"Latitude",      u"Longitude",
    u"Limit",   u"Limit File",   u"Plan",           u"Project",          u"Work order",    u"Work order ID",
    u"Sync",    u"Level Unit",   u"TP compensation"};

// The position of a name is its index in csvContentFlags; reordering the list would set the wrong
// flags.
constexpr std::u16string_view kSectionNames[kCsvSectionCount] = {u"Channel Scan",
                                                                 u"Channel Scan Result",
                                                                 u"Analog Channel Test",
                                                                 u"Digital Channel Test",
                                                                 u"Tilt",
                                                                 u"Spectrum Setting",
                                                                 u"Spectrum",
                                                                 u"Limit",
                                                                 u"Constellation",
                                                                 u"CM Information",
                                                                 u"CM Downstream",
                                                                 u"CM Upstream",
                                                                 u"CM Configure File",
                                                                 u"Equalizer Taps",
                                                                 u"Gis Information"};

constexpr std::size_t kVersionTextMaxBytes = 19;
constexpr int kFirstUtf8Version = 1020;

int ChooseCodePage(const CsvTextTable& table) {
    // Taken by position; the tag in column 1 is not looked at.
    const std::string* versionCell = table.GetCell(1, 2);
    if (versionCell == nullptr) {
        WriteLog(
            "ZolServer(解析KT310历史记录(CSV)数据) "
            "解析文件头中的文件版本号异常,按GB2312的编码格式处理CSV文件数据...");
        return kCodePageGbk;
    }
    std::string version = versionCell->substr(0, kVersionTextMaxBytes);
    // Upper case only changes how the version is logged, as the number is made of digits alone.
    for (char& c : version) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (ParseVersionNumber(version) >= kFirstUtf8Version) {
        WriteLog(
            "ZolServer(解析KT310历史记录(CSV)数据) "
            "解析文件头中的文件版本号为(%s),按UTF8的编码格式处理CSV文件数据...",
            version.c_str());
        return kCodePageUtf8;
    }
    WriteLog(
        "ZolServer(解析KT310历史记录(CSV)数据) "
        "解析文件头中的文件版本号为(%s),按GB2312的编码格式处理CSV文件数据...",
        version.c_str());
    return kCodePageGbk;
}

int LevelUnitOf(std::u16string_view value) {
    if (EqualsIgnoreAsciiCase(value, u"dBmV")) return kLevelDbmv;
    if (EqualsIgnoreAsciiCase(value, u"dBm")) return kLevelDbm;
    return kLevelDbuv;  // "dBμV" and anything else
}

void CheckOperatorId(CsvHistoryTables& t, const std::u16string& fileUserId) {
    TableText<char16_t>& connectionUserId = t.userIds;
    // An empty user ID means there is nothing to contradict, so no warning is logged. The check
    // runs before the assignment below because the message shows the old ID.
    if (!connectionUserId.empty() && connectionUserId.str() != fileUserId) {
        WriteLog(
            "ZolServer(解析KT310历史记录(CSV)数据) "
            "KT310设备推送CSV历史记录协议中的用户名称ID(%s)与上传的CSV历史记录数据中的用户名称ID(%s)"
            "不一致，请注意并确认无误...",
            ToLogText(connectionUserId.str(), 49).c_str(), ToLogText(fileUserId, 49).c_str());
    }
    // The ID in the file wins, whether or not it matched.
    connectionUserId = fileUserId;
}

int FindHeaderTag(const std::string* tag, int codePage) {
    for (std::size_t f = 0; f < kCsvHeaderFieldCount; ++f) {
        if (CsvCellEqualsBareOrBracketed(tag, codePage, kHeaderTags[f], u'<', u'>'))
            return static_cast<int>(f);
    }
    return -1;
}

int FindSectionName(const std::string* cell, int codePage) {
    for (std::size_t i = 0; i < kCsvSectionCount; ++i) {
        // Entries match only without brackets, so "[Tilt]" is unknown here.
        if (CsvCellEquals(cell, codePage, kSectionNames[i])) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

int ParseVersionNumber(std::string_view text) {
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value stays at or below INT_MAX before the next
        // multiplication and cannot overflow a long long.
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

bool ParseCsvHistoryHeader(CsvHistoryTables& t, const CsvTextTable& table) {
    // Drops the fields of the previous upload, since the loop below writes only the tags it meets.
    ClearCsvHistoryHeader(t);
    t.csvContentFlags[kCsvUploadFailedFlag].store(0);
    const int codePage = ChooseCodePage(table);
    t.csvCodePages = codePage;

    bool rowsRead = false;
    bool failed = false;
    int row = 1;
    for (;; ++row) {
        const std::string* tag = table.GetCell(row, 1);
        if (tag == nullptr) break;
        const int field = FindHeaderTag(tag, codePage);
        if (field < 0) {
            // An empty line ends the header normally. It is tested before the failure branch
            // because its CR LF cell matches no tag either.
            if (IsEmptyLineCell(tag)) break;
            if (tag->empty()) {
                WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析文件头内容异常失败(失败位置为空值)...");
            } else {
                WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析文件头内容异常失败(失败位置:%s)...",
                         ToLogText(DecodeCsvCell(*tag, codePage), 255).c_str());
            }
            // Rows before the bad one are already stored, so they are emptied again.
            ClearCsvHistoryHeader(t);
            failed = true;
            break;
        }
        const std::string* valueCell = table.GetCell(row, 2);
        // A row with a tag but no second column stores an empty text.
        std::u16string value = valueCell ? DecodeCsvCell(*valueCell, codePage) : std::u16string();
        switch (field) {
            case kHeaderOperatorId:
                CheckOperatorId(t, value);
                break;
            case kHeaderSync:
                if (EqualsIgnoreAsciiCase(value, u"Yes")) {
                    WriteLog(
                        "ZolServer(解析KT310历史记录(CSV)数据) "
                        "解析文件头内容同步标志位内容为Yes(代表此csv历史记录内容已经同步完成过)"
                        "，再次同步操作无法继续进行...");
                    ClearCsvHistoryHeader(t);
                    failed = true;
                }
                break;
            case kHeaderLevelUnit:
                t.csvLevelUnits = LevelUnitOf(value);
                break;
            default:
                break;
        }
        // The break inside the switch leaves only the switch; this one leaves the loop before the
        // refused row is stored.
        if (failed) break;
        // Moved only after the switch has read it. A repeated tag overwrites the earlier value.
        t.csvHeaders[static_cast<CsvHeaderField>(field)] = std::move(value);
        rowsRead = true;
    }
    // Steps past the row that ended the loop: with ten tag rows and an empty line in row 11 the
    // cursor becomes 12.
    t.csvRowCursors = row + 1;
    // A header whose first row is already empty has not failed but is refused too. After a failure
    // this line follows the specific one in the log.
    if (failed || !rowsRead) {
        WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析文件头内容数据异常为空值...");
        return false;
    }
    return true;
}

bool ParseCsvContentSection(CsvHistoryTables& t, const CsvTextTable& table, int startRow) {
    ClearCsvContentFlags(t);
    const int codePage = t.csvCodePages;

    int row = startRow;
    bool titleFound = false;
    // Empty lines and unrelated rows are passed over; without a title the search ends only at a
    // missing cell.
    for (;; ++row) {
        const std::string* cell = table.GetCell(row, 1);
        if (cell == nullptr) break;
        if (CsvCellEqualsBareOrBracketed(cell, codePage, u"Content", u'[', u']')) {
            titleFound = true;
            break;
        }
    }

    bool entryRead = false;
    bool failed = false;
    if (titleFound) {
        // Starts on the row after the title.
        for (++row;; ++row) {
            const std::string* cell = table.GetCell(row, 1);
            if (cell == nullptr || IsEmptyLineCell(cell)) break;
            const int section = FindSectionName(cell, codePage);
            if (section < 0) {
                if (cell->empty()) {
                    WriteLog(
                        "ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录异常失败(失败位置为空值)...");
                } else {
                    WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录异常失败(失败位置:%s)...",
                             ToLogText(DecodeCsvCell(*cell, codePage), 255).c_str());
                }
                // Entries before the unknown one have set their flags, so these are cleared and a
                // refused list announces no section.
                ClearCsvContentFlags(t);
                failed = true;
                break;
            }
            // A section listed twice just sets the same flag again.
            t.csvContentFlags[static_cast<std::size_t>(section)].store(1);
            entryRead = true;
        }
    }
    t.csvRowCursors = row + 1;
    if (!titleFound || !entryRead || failed) {
        WriteLog("ZolServer(解析KT310历史记录(CSV)数据) 解析文件内容目录数据异常为空值...");
        return false;
    }
    // Equal flags mean both sections or neither. On a mismatch the flags stay as read and the
    // closing line above is not logged.
    if (t.csvContentFlags[kCsvSpectrumSetting].load() != t.csvContentFlags[kCsvSpectrum].load()) {
        WriteLog(
            "ZolServer(解析KT310历史记录(CSV)数据) "
            "解析文件内容目录数据频谱设置数据和频谱内容数据不是同时存在CSV历史记录中异常错误...");
        return false;
    }
    return true;
}
