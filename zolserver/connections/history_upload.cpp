/*
 * Receives one announced upload block on a KT310 connection and gives its payload to the handler
 * whose announcement is pending. HandleKt310Upload checks the registration and the push flags,
 * reads the length header, gathers the rest of the block and then dispatches on the first flag
 * set. A CSV payload goes to CsvUpload, which parses it into the connection's tables and posts one
 * storing step after another, the summary first and the work-order status last. When a later step
 * or parse fails, what was stored is removed and the device gets the failure answer, unless the
 * main thread has already answered.
 */
#include "connections/history_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "connections/announced_upload.h"
#include "connections/answers.h"
#include "connections/binary_gis_uploads.h"
#include "connections/block_framing.h"
#include "connections/connection_tables.h"
#include "connections/upload_direct_requests.h"
#include "connections/upload_steps.h"
#include "core/config.h"
#include "core/log.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "history/csv_block_sections.h"
#include "history/csv_history_header.h"
#include "history/csv_table_sections.h"
#include "platform/codepage.h"
#include "platform/environment.h"

// The bare tags go to the answer functions. The longer forms are joined to format strings at
// compile time, so they must remain string literals.
#define ZOL_KT310_DATA_TAG "接收KT310(RX9、C-CMTS等)设备数据"
#define ZOL_CSV_TAG "接收KT310历史记录(CSV)数据"
#define ZOL_KT310_DATA "ZolServer(" ZOL_KT310_DATA_TAG ") "
#define ZOL_CSV "ZolServer(" ZOL_CSV_TAG ") "

namespace {

// A number of nine decimal digits is at most 999999999 and so fits an int.
constexpr int kDigitLimit = 9;

void Answer(CNetWork_KP& endpoint, const char* tag, bool success, int number) {
    AnswerUpload(endpoint, tag, success, number);
}

// The first push flag that is set, cleared: the one announcement the failed block used up.
void ClearFirstPushFlag(Kt310Connection& c) {
    // The same order as the dispatch at the end of HandleKt310Upload, so the flag cleared is the
    // one the block would have been taken for. With csv and rx9 both set, only csv is cleared.
    platform::AtomicCell<std::uint8_t>* flags[] = {&c.csvPushPending, &c.gisPushPending, &c.rx9PushPending,
                                                   &c.ccmtsPushPending};
    for (auto* flag : flags) {
        if (flag->load() != 0) {
            flag->store(0);
            return;
        }
    }
}

// The payload as a new file beside the program, named after the time; a name already taken gets
// a number, so no saved upload is overwritten.
void SaveUploadFile(const std::string& payload) {
    std::string stamp;
    if (!platform::Utf16ToUtf8(FormatTimeCompact(platform::CurrentEnvironment()->wallClock()), stamp)) return;
    // Tries Test_<stamp>.csv, then the endings _1 to _99. If all hundred names are taken, nothing
    // is saved and nothing is logged.
    for (int k = 0; k < 100; ++k) {
        const std::string path = g_moduleDir + "Test_" + stamp +
                                 (k == 0 ? std::string() : std::string("_").append(std::to_string(k))) +
                                 ".csv";
        // O_EXCL makes the open fail with EEXIST when the file is there, so the test for a free
        // name and its creation are one step, and two uploads with the same stamp cannot share a
        // file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        bool ok = fd >= 0;
        std::size_t done = 0;
        // write may take only part of the bytes, so the loop goes on from where it stopped; a
        // result of zero or less ends it as a failure.
        while (ok && done < payload.size()) {
            const ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        if (fd >= 0) ::close(fd);
        if (!ok)
            WriteLog(ZOL_KT310_DATA "保存CSV历史记录文件(%s)失败...", platform::Utf8ToGbkLossy(path).c_str());
        // Only a taken name leads to another try. Any other failure is logged and ends here, and
        // the upload itself goes on.
        return;
    }
}

bool AnyPushPending(Kt310Connection& c) {
    return c.csvPushPending.load() != 0 || c.gisPushPending.load() != 0 || c.rx9PushPending.load() != 0 ||
           c.ccmtsPushPending.load() != 0;
}

// A block that would take the service past what all blocks in flight may hold (or past its
// memory): refused as a block too long, and the connection closed.
bool RefuseBlock(CNetWork_KP& endpoint, Kt310Connection& c, const BlockBuffer& block) {
    ClearFirstPushFlag(c);
    WriteLog(ZOL_KT310_DATA
             "服务器(设备序列号:%s)接收数据块所需内存(%d字节)超过服务器接收数据块的内存上限(%lld字节),"
             "拒绝接收...",
             c.sessions.serialNumber, block.capacity(),
             platform::CurrentEnvironment()->blockFraming.bytesInFlightLimit);
    Answer(endpoint, ZOL_KT310_DATA_TAG, false, 3);
    // The fixed false lets HandleKt310Upload return this call directly.
    return false;
}

// One CSV upload of connection s, driven step by step.
class CsvUpload {
public:
    // The generation is read once, and that same value goes with each step posted, even if the
    // slot's counter moves on during the upload.
    CsvUpload(CNetWork_KP& endpoint, int s)
        : endpoint_(endpoint),
          s_(s),
          c_(g_kt310Connections.At(s)),
          t_(c_.csvHistory),
          generation_(g_kt310Connections.Generation(s).load()),
          direct_(CurrentUploadDirectRequests()) {}
    ~CsvUpload() {
        // Covers each way out of Run after BeginUpload. Uploads that end earlier, such as
        // duplicates, never began and must not be ended.
        if (begun_) EndUpload(s_);
    }

    // The result does not tell whether the data was stored: only a payload that cannot be split
    // into a table gives false, while later failures answer the device and give true. A complete
    // upload sends no answer from here.
    bool Run(const std::string& payload) {
        if (!c_.csvTable.Parse(payload)) {
            WriteLog(ZOL_CSV "接收CSV数据后导入解析类内存异常失败...");
            Fail(16);
            return false;
        }
        if (!ParseCsvHistoryHeader(t_, c_.csvTable)) {
            WriteLog(ZOL_CSV "解析CSV格式网络数据的标题头内容异常,请检查原因并处理解决...");
            Fail(15);
            return true;
        }
        // Checked once, before anything is stored; Sections and Close call these pointers without
        // a further test.
        if (direct_.runRequest == nullptr || direct_.checkSpectrumSettings == nullptr) {
            WriteLog(ZOL_CSV "历史记录数据库处理功能尚未安装,无法保存CSV数据...");
            Fail(14);
            return true;
        }
        // This request and the duplicate check run directly and not as posted steps, before
        // BeginUpload, so a failure up to here has nothing to remove and needs only Fail.
        if (!direct_.runRequest(TYPE_HISTORYCSV_CHANNELIDMAP, s_)) {
            WriteLog(ZOL_CSV
                     "操作数据库读取KT310历史记录频道名称与autotest_data数据库表增量id映射关系异常...");
            Fail(14);
            return true;
        }
        if (!direct_.runRequest(TYPE_HISTORYCSV_DUPLICATE, s_)) {
            WriteLog(ZOL_CSV "操作数据库读取是否存在相同历史记录信息异常...");
            Fail(13);
            return true;
        }
        // A duplicate is answered as a success although nothing is stored.
        if (c_.sessions.historyDuplicate != 0) {
            LogDuplicate();
            Answer(endpoint_, ZOL_CSV_TAG, true, 2);
            return true;
        }
        BeginUpload(s_);
        begun_ = true;
        switch (Post(TYPE_HISTORYCSV_TOTAL)) {
            case UploadStepOutcome::kStored:
                break;
            // A summary that the main thread failed is only logged here. The other outcomes go
            // through Close, which removes and answers.
            case UploadStepOutcome::kFailed:
                WriteFailureLog(
                    ZOL_CSV
                    "解析出来的CSV数据内容有异常导致保存到数据库操作失败,请检查KT310设备(设备序列号:%s)"
                    "发送的CSV格"
                    "式文件内容及相关程序!!!!!!",
                    c_.sessions.serialNumber);
                return true;
            default:
                WriteLog(ZOL_CSV "发送操作数据库保存CSV数据综合处理异常失败...");
                Close(1);
                return true;
        }
        if (!ParseCsvContentSection(t_, c_.csvTable, t_.csvRowCursors)) {
            WriteLog(ZOL_CSV "解析CSV格式网络数据的内容目录异常,请检查原因并处理解决...");
            // The summary row is stored already: it goes, so that a retry is stored again.
            Close(12);
            return true;
        }
        // A file whose directory lists no known section would leave a summary without content, so
        // it is closed like a failed one.
        if (!AnySection()) {
            WriteLog(ZOL_CSV
                     "接收CSV数据正常但是解析数据目录或内容异常以及其他异常情况,"
                     "无法正常解析CSV数据内容并保存到数据库中...");
            Close(11);
            return true;
        }
        if (!PostOk(TYPE_HISTORYCSV_HEAD, "发送操作数据库保存CSV数据文件头处理异常失败...")) return Ending(2);
        Sections();
        // Section reports nothing itself: a parse or a post that failed has left ok_ false, and
        // both kinds end here.
        if (!ok_) return Ending(5);
        // Comes last, so the work order changes only after every listed section has been stored.
        if (!PostOk(TYPE_HISTORYCSV_STATUS,
                    "发送操作数据库KT310上传CSV历史记录成功后修改工单相关状态处理异常失败..."))
            return Ending(3);
        return true;
    }

private:
    UploadStepOutcome Post(int code) {
        const UploadStepOutcome outcome = PostUploadStep(s_, generation_, code);
        // These two outcomes make Ending return without a removal or an answer. After kNotPosted
        // or kNoOutcome the flag stays clear, and Ending does both.
        if (outcome == UploadStepOutcome::kFailed || outcome == UploadStepOutcome::kSkipped)
            failedOnMain_ = true;
        return outcome;
    }

    // Posts a step; false when it did not store its part (the reason logged unless the main
    // thread failed it and has answered).
    bool PostOk(int code, const char* postFailure) {
        const UploadStepOutcome outcome = Post(code);
        if (outcome == UploadStepOutcome::kStored) return true;
        // Sections test this flag first, so one failed step keeps all later ones from being parsed
        // or posted.
        ok_ = false;
        if (outcome == UploadStepOutcome::kNotPosted || outcome == UploadStepOutcome::kNoOutcome)
            WriteLog(ZOL_CSV "%s", platform::Utf8ToGbkLossy(postFailure).c_str());
        return false;
    }

    bool Listed(CsvSection section) const { return t_.csvContentFlags[section].load() != 0; }

    bool AnySection() const {
        // The bound is inclusive. A section numbered above kCsvEqualizerTaps would not be seen
        // here, so the bound has to move if one is added.
        for (std::size_t k = 0; k <= kCsvEqualizerTaps; ++k) {
            if (Listed(static_cast<CsvSection>(k))) return true;
        }
        return false;
    }

    using Parser = bool (*)(CsvHistoryTables&, const CsvTextTable&, int);

    bool Parse(Parser parser, const char* failure) {
        if (parser(t_, c_.csvTable, t_.csvRowCursors)) return true;
        WriteLog(ZOL_CSV "%s", platform::Utf8ToGbkLossy(failure).c_str());
        // Only ok_ changes, not failedOnMain_: the main thread knows nothing of a parse failure,
        // so Ending must remove the stored rows and answer.
        ok_ = false;
        return false;
    }

    void Section(CsvSection section, Parser parser, const char* parseFailure,
                 std::initializer_list<int> codes, const char* postFailure) {
        // A section the file does not list is passed over and does not count as a failure.
        if (!ok_ || !Listed(section)) return;
        if (!Parse(parser, parseFailure)) return;
        // The codes are posted in the order given and stop at the first failure: if
        // TYPE_HISTORYCSV_TILT is not stored, TYPE_HISTORYCSV_TILTRESULT is never posted.
        for (int code : codes) {
            if (!PostOk(code, postFailure)) return;
        }
    }

    void Sections() {
        Section(kCsvChannelScan, ParseCsvChannelScan,
                "解析CSV格式网络数据中的频道扫描内容部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_CHANNELSCAN}, "发送操作数据库保存CSV数据频道扫描内容处理异常失败...");
        Section(kCsvChannelScanResult, ParseCsvChannelScanResult,
                "解析CSV格式网络数据中的频道扫描结果部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_CHANNELSCANRESULT}, "发送操作数据库保存CSV数据频道扫描结果处理异常失败...");
        Section(kCsvAnalogChannelTest, ParseCsvAnalogChannelTest,
                "解析CSV格式网络数据中的模拟频道测量部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_ANALOGCHANNELTEST}, "发送操作数据库保存CSV数据模拟频道测量处理异常失败...");
        Section(kCsvDigitalChannelTest, ParseCsvDigitalChannelTest,
                "解析CSV格式网络数据中的数字频道测量部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_DIGITALCHANNELTEST}, "发送操作数据库保存CSV数据数字频道测量处理异常失败...");
        Section(kCsvTilt, ParseCsvTilt, "解析CSV格式网络数据中的斜率部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_TILT, TYPE_HISTORYCSV_TILTRESULT},
                "发送操作数据库保存CSV数据斜率内容处理异常失败...");
        // The spectrum does not fit Section, because two parts share one storing step and a check
        // stands between them. If only one of the two is listed, both are passed over without a
        // failure.
        if (ok_ && Listed(kCsvSpectrumSetting) && Listed(kCsvSpectrum)) {
            if (Parse(ParseCsvSpectrumSetting,
                      "解析CSV格式网络数据中的频谱设置部分异常失败,请检查原因并处理解决...")) {
                // The settings must be parsed before this check, and the spectrum is parsed only
                // once they agree with the database.
                if (!direct_.checkSpectrumSettings(s_)) {
                    WriteLog(ZOL_CSV
                             "解析CSV格式网络数据中的频谱设置部分数据与数据库数据比对不一致,"
                             "请检查原因并处理解决...");
                    ok_ = false;
                } else if (Parse(ParseCsvSpectrum,
                                 "解析CSV格式网络数据中的频谱内容部分异常失败,请检查原因并处理解决...")) {
                    PostOk(TYPE_HISTORYCSV_SPECPARAMDOT, "发送操作数据库保存CSV频谱设置内容处理异常失败...");
                }
            }
        }
        Section(kCsvConstellation, ParseCsvConstellation,
                "解析CSV格式网络数据中的星座图部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_CONSTELLATION}, "发送操作数据库保存CSV数据星座图处理异常失败...");
        Section(kCsvCmInformation, ParseCsvCmInformation,
                "解析CSV格式网络数据中的CM信息部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_CMINFORMATION}, "发送操作数据库保存CSV数据CM信息处理异常失败...");
        Section(kCsvCmDownstream, ParseCsvCmDownstream,
                "解析CSV格式网络数据中的CM下行部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_CMDOWNSTREAM}, "发送操作数据库保存CSV数据CM下行处理异常失败...");
        Section(kCsvCmUpstream, ParseCsvCmUpstream,
                "解析CSV格式网络数据中的CM上行部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_CMUPSTREAM}, "发送操作数据库保存CSV数据CM上行处理异常失败...");
        Section(kCsvCmConfigureFile, ParseCsvCmConfigureFile,
                "解析CSV格式网络数据中的CM配置文件部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_CMCONFIGUREFILE}, "发送操作数据库保存CSV数据CM配置文件处理异常失败...");
        Section(kCsvEqualizerTaps, ParseCsvEqualizerTaps,
                "解析CSV格式网络数据中的均衡器部分异常失败,请检查原因并处理解决...",
                {TYPE_HISTORYCSV_EQU, TYPE_HISTORYCSV_FRGD},
                "发送操作数据库保存CSV数据均衡器处理异常失败...");
    }

    // The upload ended here after its summary step: what it stored goes, and the device hears
    // "#110" once, from here unless the main thread has answered already.
    bool Ending(int number) {
        if (failedOnMain_) return true;
        const char* line =
            ok_ ? "接收CSV数据并解析数据目录和内容正常,但是无法将解析后的CSV数据内容保存到数据库中,"
                  "请检查数据库的库表结构及定义内容..."
                : "接收CSV数据正常但是解析数据内容异常,无法将解析后的CSV数据内容保存到数据库中...";
        WriteLog(ZOL_CSV "%s", platform::Utf8ToGbkLossy(line).c_str());
        Close(number);
        return true;
    }

    // Removes what the upload stored and answers "#110".
    void Close(int number) {
        // The removal comes before the answer: a device that sends the file again at once could
        // otherwise still meet the old summary row and be taken for a duplicate.
        const UploadStepOutcome removal = PostUploadStep(s_, generation_, TYPE_HISTORYCSV_DELETE);
        if (removal == UploadStepOutcome::kNotPosted) {
            WriteLog(ZOL_CSV "发送操作数据库保存CSV数据删除处理异常失败...");
            // When the step cannot be posted, the same removal is run directly, so the stored rows
            // do not stay behind.
            direct_.runRequest(TYPE_HISTORYCSV_DELETE, s_);
        }
        Fail(number);
    }

    void Fail(int number) { Answer(endpoint_, ZOL_CSV_TAG, false, number); }

    void LogDuplicate() {
        auto gbk = [](const std::u16string& text) {
            std::string out = platform::Utf16ToGbkLossy(text);
            // Header texts come from the uploaded file and can be long, so each one is cut to 255
            // bytes for the log line.
            return std::string(platform::CutGbk(out, 255));
        };
        WriteLog(ZOL_CSV
                 "发现数据库中存在相同的历史记录数据信息(测试日期:%s,测试时间:%s,自动测试工程ID号:%d,"
                 "设备序列号:%s),"
                 "不再重复保存历史记录数据...",
                 gbk(t_.csvHeaders[kHeaderDate]).c_str(), gbk(t_.csvHeaders[kHeaderTime]).c_str(),
                 static_cast<int>(DecimalValueOf(c_.projectIds.str())), c_.sessions.serialNumber);
    }

    CNetWork_KP& endpoint_;
    int s_;
    // Members are initialised in the order of declaration, and t_ is bound through c_, so c_ must
    // stay above it.
    Kt310Connection& c_;
    CsvHistoryTables& t_;
    std::uint32_t generation_;
    UploadDirectRequests direct_;
    bool begun_ = false;
    bool ok_ = true;
    bool failedOnMain_ = false;
};

}  // namespace

// The number is not sent to the device. It only marks the place in the log text used when sending
// fails: 16 adds "(16)", and a negative number adds nothing. The %d is left in the text for the
// network error code.
void AnswerUpload(CNetWork_KP& endpoint, const char* tag, bool success, int number) {
    const std::string numbered =
        number < 0 ? std::string() : std::string("(").append(std::to_string(number)) + ")";
    const std::string failure =
        (success ? "发送返回正确信息失败" : "发送返回错误信息失败") + numbered + ",网络异常错误代码(%d)...";
    SendAnswer(AnswerPeer::Session(&endpoint),
               success ? std::string_view(kReplyOne, kReplyOneLength)
                       : std::string_view(kReplyZero, kReplyZeroLength),
               AnswerLog{tag, failure.c_str()});
}

bool HandleKt310Upload(CNetWork_KP& endpoint, const char* first, int received, std::string& after) {
    // Cleared first, so that each early return leaves it empty; it is filled only with bytes that
    // arrived behind a complete block.
    after.clear();
    const int s = endpoint.m_kt310No;
    if (!g_kt310Connections.Holds(s)) return false;
    Kt310Connection& c = g_kt310Connections.At(s);
    // Only a registered device whose upload was announced may send a block: nothing is taken for
    // one from anyone else, whatever size it announces.
    if (c.sessions.enrolled == 0 || !AnyPushPending(c)) {
        WriteLog("ZolServer(接收KT310(RX9)历史记录(CSV)数据) 接收CSV数据前未接收到推送测量记录请求信息...");
        Answer(endpoint, ZOL_KT310_DATA_TAG, false, 17);
        return false;
    }
    int h = 0;
    const int length = ParseBlockHeader(first, received, kDigitLimit, h);
    if (length < 0) {
        ClearFirstPushFlag(c);
        WriteLog(ZOL_KT310_DATA "数据解析异常...");
        Answer(endpoint, ZOL_KT310_DATA_TAG, false, 1);
        return false;
    }
    // Widened before the addition, so a large length cannot overflow before the test below. With h
    // = 6 and length = 1000 the bound is 11246, and up to 11245 bytes may already have arrived.
    const long long bound = static_cast<long long>(h) + length + 10240;
    if (length > kMaxUploadPayloadBytes || received >= bound) {
        ClearFirstPushFlag(c);
        WriteLog(ZOL_KT310_DATA "接收到的数据包长度过长异常,实际接收长度(%d)超过标准长度(%lld)...",
                 length > kMaxUploadPayloadBytes ? length : received, bound);
        Answer(endpoint, ZOL_KT310_DATA_TAG, false, 3);
        return false;
    }
    // Room for what has arrived; the rest grows as it comes.
    BlockBuffer block(static_cast<int>(bound));
    if (!block.Reserve(received)) return RefuseBlock(endpoint, c, block);
    std::memcpy(block.data(), first, static_cast<std::size_t>(received));
    int held = received;
    // Two more bytes follow the payload and have to arrive too, but they are not part of it. With
    // h = 6 and length = 1000, 1008 bytes are wanted.
    const int wanted = h + length + 2;
    if (!ReceiveUntilLength(endpoint.m_socket, block, received, wanted, held)) {
        // The receive can fail for lack of memory budget or because the bytes did not come; this
        // test tells them apart, as they have different log lines and answer numbers.
        if (block.OverBudget()) return RefuseBlock(endpoint, c, block);
        ClearFirstPushFlag(c);
        WriteLog(ZOL_KT310_DATA "服务器(设备序列号:%s)数据组包异常(已经收到包长:%d,实际应收包长:%d)...",
                 c.sessions.serialNumber, held, wanted);
        Answer(endpoint, ZOL_KT310_DATA_TAG, false, 2);
        return false;
    }
    // The header was read from the same bytes: the payload follows it.
    std::string payload(block.data() + h, static_cast<std::size_t>(length));
    // With 1008 bytes wanted and 1020 held, the last 12 belong to whatever the device sent next
    // and go back to the caller.
    if (held > wanted) after.assign(block.data() + wanted, static_cast<std::size_t>(held - wanted));
    // The block's bytes go back to the budget before the upload's long steps.
    block.Release();
    const std::string serial = c.sessions.serialNumber;
    // Saved before any parsing, so the file exists even when the payload is then refused.
    if (!serial.empty() && TakeAnnouncedCsvUpload(serial)) SaveUploadFile(payload);

    if (c.csvPushPending.load() != 0) {
        // Cleared before the run, so an announcement that comes in during the upload is not wiped
        // out. One block uses one flag: if gis is also pending, it stays set for the next block.
        c.csvPushPending.store(0);
        return CsvUpload(endpoint, s).Run(payload);
    }
    if (c.gisPushPending.load() != 0) {
        c.gisPushPending.store(0);
        return RunGisUpload(endpoint, s, payload);
    }
    if (c.rx9PushPending.load() != 0) {
        c.rx9PushPending.store(0);
        return RunRx9Upload(endpoint, s, payload);
    }
    if (c.ccmtsPushPending.load() != 0) {
        c.ccmtsPushPending.store(0);
        return RunCcmtsUpload(endpoint, s, payload);
    }
    // Reached only when the flag seen at the first check has been cleared in the meantime; the
    // block then counts as unannounced.
    WriteLog("ZolServer(接收KT310(RX9)历史记录(CSV)数据) 接收CSV数据前未接收到推送测量记录请求信息...");
    Answer(endpoint, ZOL_KT310_DATA_TAG, false, 17);
    return false;
}
