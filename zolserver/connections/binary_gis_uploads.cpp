/*
 * Turns one received payload into stored history: each runner parses it into the record of
 * connection s, then has the main thread store it step by step, looking at each outcome before
 * going on. A Steps object brackets that second phase with BeginUpload and EndUpload and remembers
 * whether anything was stored, so that a failure met on this thread can take it back. Only a
 * failure of a runner's first parse returns false; later failures are answered and return true.
 * When a step ended on the main thread, the runner just returns, because the answer has already
 * been given there.
 */
#include "connections/binary_gis_uploads.h"

#include "connections/connection_tables.h"
#include "connections/history_upload.h"
#include "connections/upload_direct_requests.h"
#include "connections/upload_steps.h"
#include "core/log.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "history/csv_history_header.h"
#include "history/csv_table_sections.h"
#include "platform/codepage.h"

// Macros rather than constants, so that adjacent literals join into one format string at compile
// time. A percent sign in a tag would therefore be read as a conversion. The bare tag goes to
// AnswerUpload, the prefixed form to the log.
#define ZOL_GIS_TAG "接收KT310历史记录(CSV)数据GIS"
#define ZOL_GIS_FIRST_TAG "接收KT310历史记录GIS(CSV)数据"
#define ZOL_RX9_TAG "接收RX9历史记录(BIN)数据"
#define ZOL_CCMTS_TAG "接收C-CMTS历史记录数据"
#define ZOL_GIS "ZolServer(" ZOL_GIS_TAG ") "
#define ZOL_GIS_FIRST "ZolServer(" ZOL_GIS_FIRST_TAG ") "
#define ZOL_RX9 "ZolServer(" ZOL_RX9_TAG ") "
#define ZOL_CCMTS "ZolServer(" ZOL_CCMTS_TAG ") "

namespace {

// Borrows the payload's storage: the pointer holds only while the string lives unchanged.
const std::uint8_t* Bytes(const std::string& payload) {
    return reinterpret_cast<const std::uint8_t*>(payload.data());
}

// One upload of connection s: its steps, and its removal when it ends on this thread.
class Steps {
public:
    // The generation is read once, here, and goes with each step, so the whole upload carries the
    // number its connection had at the start even if the table's changes meanwhile. The failure
    // text is kept as a pointer, so it must outlive the object; the callers pass literals.
    Steps(int s, int removalCode, const char* removalPostFailure)
        : s_(s),
          generation_(g_kt310Connections.Generation(s).load()),
          removalCode_(removalCode),
          removalPostFailure_(removalPostFailure) {
        BeginUpload(s);
    }
    // Runs on every return after construction, and so after the removal and the answer as well.
    ~Steps() { EndUpload(s_); }

    // stored_ only ever goes from false to true: when a first step is stored and the second is not
    // posted, Remove still knows there is something to take back.
    UploadStepOutcome Post(int code) {
        const UploadStepOutcome outcome = PostUploadStep(s_, generation_, code);
        if (outcome == UploadStepOutcome::kStored) stored_ = true;
        return outcome;
    }
    // The main thread failed or dropped the step, and has answered.
    static bool EndedOnMain(UploadStepOutcome o) {
        // On these outcomes a runner must neither answer nor call Remove, or the device would hear
        // a second answer.
        return o == UploadStepOutcome::kFailed || o == UploadStepOutcome::kSkipped;
    }
    // What the upload stored goes (nothing to do when it stored nothing yet: the connection's
    // history id may still be an earlier upload's).
    void Remove() {
        if (!stored_) return;
        // Only a removal that was not posted is run directly from this thread; after any other
        // outcome no second try is made.
        if (Post(removalCode_) == UploadStepOutcome::kNotPosted) {
            WriteLog("%s", removalPostFailure_);
            const UploadDirectRequests direct = CurrentUploadDirectRequests();
            if (direct.runRequest != nullptr) direct.runRequest(removalCode_, s_);
        }
    }

private:
    int s_;
    std::uint32_t generation_;
    int removalCode_;
    const char* removalPostFailure_;
    bool stored_ = false;
};

}  // namespace

// The last argument of AnswerUpload tells the stage that failed: 10 for loading the table, 9 for
// the header, 8 for the content directory, 7 for a missing section, 2 for everything once the
// steps have begun.
bool RunGisUpload(CNetWork_KP& endpoint, int s, const std::string& payload) {
    Kt310Connection& c = g_kt310Connections.At(s);
    CsvHistoryTables& t = c.csvHistory;
    if (!c.csvTable.Parse(payload)) {
        WriteLog(ZOL_GIS_FIRST "接收CSV数据后导入解析类内存异常失败...");
        AnswerUpload(endpoint, ZOL_GIS_FIRST_TAG, false, 10);
        return false;
    }
    if (!ParseCsvHistoryHeader(t, c.csvTable)) {
        WriteLog(ZOL_GIS_FIRST "解析CSV格式网络数据的标题头内容异常,请检查原因并处理解决...");
        AnswerUpload(endpoint, ZOL_GIS_FIRST_TAG, false, 9);
        return true;
    }
    // The row cursors handed over here go on to both section parsers below, so the directory has
    // to be read before either of them.
    if (!ParseCsvContentSection(t, c.csvTable, t.csvRowCursors)) {
        WriteLog(ZOL_GIS "解析CSV格式网络数据的内容目录异常,请检查原因并处理解决...");
        AnswerUpload(endpoint, ZOL_GIS_TAG, false, 8);
        return true;
    }
    // Both sections are required. A payload with only one is refused here, before a step is
    // posted, so there is nothing to remove.
    if (t.csvContentFlags[kCsvGisInformation].load() == 0 ||
        t.csvContentFlags[kCsvDigitalChannelTest].load() == 0) {
        WriteLog(ZOL_GIS
                 "接收CSV数据正常但是解析数据目录或内容异常以及其他异常情况,"
                 "无法正常解析CSV数据内容并保存到数据库中...");
        AnswerUpload(endpoint, ZOL_GIS_TAG, false, 7);
        return true;
    }
    Steps steps(s, TYPE_GISHISTORYCSV_DELETE, ZOL_GIS "发送操作数据库保存CSV数据删除处理异常失败...");
    // Serves failed parses and failed posts alike. The removal is requested before the device
    // hears of the failure, and the result is true so that callers can return it directly.
    const auto parseFailed = [&](const char* line) {
        WriteLog(ZOL_GIS "%s", platform::Utf8ToGbkLossy(line).c_str());
        WriteLog(ZOL_GIS "接收CSV数据正常但是解析数据内容异常,无法将解析后的CSV数据内容保存到数据库中...");
        steps.Remove();
        AnswerUpload(endpoint, ZOL_GIS_TAG, false, 2);
        return true;
    };
    // The node is the section's one data row: a section without it names no node.
    if (!ParseCsvGisInformation(t, c.csvTable, t.csvRowCursors) || t.gisInfos[0].empty())
        return parseFailed("解析CSV格式网络数据中的GIS文件信息内容部分异常失败,请检查原因并处理解决...");
    // The head is stored before the channel rows are parsed. A parse failure above finds nothing
    // stored and Remove does nothing; one below finds the head stored and removes it.
    UploadStepOutcome outcome = steps.Post(TYPE_GISHISTORYCSV_HEAD);
    if (Steps::EndedOnMain(outcome)) return true;
    if (outcome != UploadStepOutcome::kStored)
        return parseFailed("发送操作数据库保存CSV数据头文件和GIS文件信息内容处理异常失败...");
    if (!ParseCsvDigitalChannelTest(t, c.csvTable, t.csvRowCursors))
        return parseFailed("解析CSV格式网络数据GIS中的数字频道测量部分异常失败,请检查原因并处理解决...");
    // Stored, the step has answered "#111" itself: only after the rows are in.
    outcome = steps.Post(TYPE_GISHISTORYCSV_DIGITALCHANNELTEST);
    if (outcome == UploadStepOutcome::kStored || Steps::EndedOnMain(outcome)) return true;
    return parseFailed("发送操作数据库保存CSV数据GIS数字频道测量处理异常失败...");
}

bool RunRx9Upload(CNetWork_KP& endpoint, int s, const std::string& payload) {
    Kt310Connection& c = g_kt310Connections.At(s);
    if (ParseRx9BinHistory(c.rx9History, Bytes(payload), payload.size()) != 1) {
        WriteLog(ZOL_RX9 "解析天馈和光功率计历史记录内容异常,请检查原因并处理解决...");
        AnswerUpload(endpoint, ZOL_RX9_TAG, false, 5);
        return false;
    }
    const UploadDirectRequests direct = CurrentUploadDirectRequests();
    // Run directly instead of posted, because the next test reads historyDuplicate, which must be
    // filled in by then. Without a direct handler the check counts as failed, and nothing is
    // stored unchecked.
    if (direct.runRequest == nullptr || !direct.runRequest(TYPE_HISTORYBIN_DUPLICATE, s)) {
        WriteLog(ZOL_RX9 "操作数据库读取是否存在相同历史记录信息异常...");
        AnswerUpload(endpoint, ZOL_RX9_TAG, false, 4);
        return true;
    }
    if (c.sessions.historyDuplicate != 0) {
        const std::int32_t* d = c.rx9History.rx9BinHeaders.dateTime;
        WriteLog(ZOL_RX9
                 "发现数据库中存在相同的历史记录数据信息(测试日期:%d年%d月%d日,测试时间:%d时%d分%d秒%d毫秒,"
                 "自动测试工程ID号:%d,设备序列号:%s),不再重复保存历史记录数据...",
                 d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                 static_cast<int>(DecimalValueOf(c.projectIds.str())), c.sessions.serialNumber);
        // A history that is already stored counts as success, with -1 in place of a stage number.
        AnswerUpload(endpoint, ZOL_RX9_TAG, true, -1);
        return true;
    }
    Steps steps(s, TYPE_HISTORYBIN_DELETE, ZOL_RX9 "发送操作数据库保存BIN数据删除处理异常失败...");
    // The array order is the order of storing, and the position plus one is the number answered on
    // failure: HEAD at index 1 answers 2. Inserting a step shifts the numbers of those after it.
    const struct {
        int code;
        const char* postFailure;
    } sequence[] = {
        {TYPE_HISTORYBIN_TOTAL, "发送操作数据库保存二进制历史记录数据综合处理异常失败..."},
        {TYPE_HISTORYBIN_HEAD, "发送操作数据库保存BIN数据文件头处理异常失败..."},
        {TYPE_HISTORYBIN_SITEPM, "发送操作数据库保存BIN数据天馈或光功率计部分处理异常失败..."},
        {TYPE_HISTORYBIN_STATUS, "发送操作数据库RX9上传BIN历史记录成功后修改工单相关状态处理异常失败..."},
    };
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
        const UploadStepOutcome outcome = steps.Post(sequence[i].code);
        if (outcome == UploadStepOutcome::kStored) continue;
        if (Steps::EndedOnMain(outcome)) {
            // Only the first step adds this line with the serial number; the others that ended on
            // the main thread return without a log line from here.
            if (sequence[i].code == TYPE_HISTORYBIN_TOTAL)
                WriteFailureLog(
                    ZOL_RX9
                    "解析出来的BIN数据内容有异常导致保存到数据库操作失败,请检查RX9设备(设备序列号:%s)"
                    "发送的BIN格式文件内容及相关程序!!!!!!",
                    c.sessions.serialNumber);
            return true;
        }
        // Not taken, or no outcome: what was stored goes, so that a retry is stored again.
        WriteLog(ZOL_RX9 "%s", platform::Utf8ToGbkLossy(sequence[i].postFailure).c_str());
        steps.Remove();
        AnswerUpload(endpoint, ZOL_RX9_TAG, false, static_cast<int>(i) + 1);
        return true;
    }
    return true;
}

bool RunCcmtsUpload(CNetWork_KP& endpoint, int s, const std::string& payload) {
    Kt310Connection& c = g_kt310Connections.At(s);
    if (ParseCcmtsHistory(c.rx9History, Bytes(payload), payload.size()) != 1) {
        WriteLog(ZOL_CCMTS "解析C-CMTS历史记录内容异常,请检查原因并处理解决...");
        AnswerUpload(endpoint, ZOL_CCMTS_TAG, false, 2);
        return false;
    }
    // There is a single step, so no earlier one could need taking back: Remove is not called here
    // and the code -1 is never posted. The object serves for the generation and the begin and end
    // of the upload.
    Steps steps(s, -1, "");
    const UploadStepOutcome outcome = steps.Post(TYPE_CMHISTORY_DATA);
    if (outcome == UploadStepOutcome::kStored || Steps::EndedOnMain(outcome)) return true;
    WriteLog(ZOL_CCMTS "发送操作数据库保存历史记录数据综合处理异常失败...");
    AnswerUpload(endpoint, ZOL_CCMTS_TAG, false, 1);
    return true;
}
