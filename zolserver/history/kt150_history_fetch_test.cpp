/*
 * Tests the six KT150 fetches against the fixture's FTP server: what lands in the global buffers
 * and the local directory on success, and which log line appears on failure. Most tests put a
 * remote file, set g_ftpFileName and then fetch, since the fetch takes the remote name from that
 * global and its own name argument only for the log. Failure cases run over a table of all kinds
 * and compare the buffers byte for byte before and after. The last test runs two clients at once
 * under the sequence lock.
 */
#include "history/kt150_history_fetch.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_ftp_fixture.h"
#include "history/device_ftp_client.h"
#include "history/kt150_history_files.h"
#include "le_bytes.h"

namespace {

using testing_support::LeBytes;

using FetchFunction = bool (*)(std::u16string_view, std::u16string_view, const Kt150HistoryUse&);

// A file of `records` records of `recordLength` bytes after `header` bytes, each record's value at
// offset 4 being 1000 + its index, and date and time set.
std::string RecordFile(std::size_t header, std::size_t recordLength, int records, int32_t date = 20261215) {
    // Three QAM records give 300 + 52 * 3 = 456 bytes, and the value of record 2 lies at 300 + 104
    // + 4 = 408 and is 1002.
    LeBytes f(header + recordLength * records);
    f.I32(161, date).I32(165, 93000);
    for (int i = 0; i < records; ++i) f.I32(header + recordLength * i + 4, 1000 + i);
    return f.str();
}

class Kt150FetchTest : public testing_support::DeviceFtpFixture {
protected:
    void SetUp() override {
        DeviceFtpFixture::SetUp();
        // The buffers are globals that outlive a test, so they are reset before and after each
        // one. AnExistingLocalFileFailsTheFetch needs this, as it expects a QAM count of 0.
        for (int kind : {2, 4, 5}) ResetKt150HistoryImage(kind);
        g_ftpRemoteDir = u"//file//file-c//";
    }
    void TearDown() override {
        for (int kind : {2, 4, 5}) ResetKt150HistoryImage(kind);
        DeviceFtpFixture::TearDown();
    }
};

TEST_F(Kt150FetchTest, QamFileIsDownloadedDecodedAndLeftForTheCaller) {
    PutRemote("file/file-c/H1.qd", RecordFile(300, 52, 3));
    g_ftpFileName = u"H1.qd";
    ASSERT_TRUE(FetchKt150QamHistory(u"H1", u"127.0.0.1"));
    EXPECT_EQ(g_kt150QamHistory.count, 3);
    EXPECT_EQ(g_kt150QamHistory.info.date, 20261215);
    EXPECT_EQ(g_kt150QamHistory.info.time, 93000);
    EXPECT_EQ(g_kt150QamHistory.records[2].i32At4, 1002);
    EXPECT_TRUE(std::filesystem::exists(LocalPath("H1.qd")));
    EXPECT_EQ(g_deviceFtp, nullptr);  // the session is closed again
    // The doubled slashes of g_ftpRemoteDir go to the server unchanged, with the file name
    // appended directly, so the directory must end in a slash.
    EXPECT_EQ(CountCommandsStartingWith("RETR //file//file-c//H1.qd"), 1);
}

TEST_F(Kt150FetchTest, TiltAndLevelShareOneBuffer) {
    PutRemote("file/file-c/T.til", RecordFile(300, 48, 1, 20260101));
    PutRemote("file/file-c/L.lev", RecordFile(300, 48, 4, 20260202));
    g_ftpFileName = u"T.til";
    ASSERT_TRUE(FetchKt150TiltHistory(u"T", u"127.0.0.1"));
    // Record counts and dates differ between the two files, so the later checks can't pass on what
    // the Tilt fetch left behind.
    EXPECT_EQ(g_kt150TiltLevelHistory.count, 1);
    EXPECT_EQ(g_kt150TiltLevelHistory.info.date, 20260101);
    g_ftpFileName = u"L.lev";
    ASSERT_TRUE(FetchKt150LevelHistory(u"L", u"127.0.0.1"));
    EXPECT_EQ(g_kt150TiltLevelHistory.count, 4);
    EXPECT_EQ(g_kt150TiltLevelHistory.info.date, 20260202);
    EXPECT_EQ(g_kt150TiltLevelHistory.records[3].i32At4, 1003);
}

TEST_F(Kt150FetchTest, LimitAndSpectrumFilesDecodeIntoTheirBuffers) {
    // 400 + 48 * 250 = 12400 bytes, the longest Limit file accepted, so the last record, 249, is
    // checked too.
    PutRemote("file/file-c/M.lim", RecordFile(400, 48, 250));
    g_ftpFileName = u"M.lim";
    ASSERT_TRUE(FetchKt150LimitHistory(u"M", u"127.0.0.1"));
    EXPECT_EQ(g_kt150LimitHistory.count, 250);
    EXPECT_EQ(g_kt150LimitHistory.records[249].i32At4, 1249);

    // Longer than the 4012 bytes that the decoder needs, to show that a Spectrum file may have a
    // tail.
    LeBytes spectrum(5000);
    spectrum.I32(161, 20261214).I32(300, -70).U8(320, 3).I32(337, 42);
    // Points are 12 bytes each from offset 400, so the last one, 300, starts at 4000 and ends with
    // byte 4011. The level 12.346 has three decimals to show that decoding rounds it to 12.35.
    spectrum.F32(400, 12.346f).I32(404, 7).F32(400 + 12 * 300, -3.5f);
    PutRemote("file/file-c/S.spe", spectrum.str());
    g_ftpFileName = u"S.spe";
    ASSERT_TRUE(FetchKt150SpectrumHistory(u"S", u"127.0.0.1"));
    EXPECT_EQ(g_kt150SpectrumHistory.count, 301);
    EXPECT_EQ(g_kt150SpectrumHistory.info.date, 20261214);
    EXPECT_EQ(g_kt150SpectrumHistory.header.i32At300, -70);
    EXPECT_EQ(g_kt150SpectrumHistory.header.u8At320, 3);
    EXPECT_EQ(g_kt150SpectrumHistory.header.i32At337, 42);
    EXPECT_FLOAT_EQ(g_kt150SpectrumHistory.points[0].level, 12.35f);
    EXPECT_EQ(g_kt150SpectrumHistory.points[0].i32At4, 7);
    EXPECT_FLOAT_EQ(g_kt150SpectrumHistory.points[300].level, -3.5f);
}

TEST_F(Kt150FetchTest, CmFileIsOnlyDownloaded) {
    PutRemote("file/file-c/C.cm", "any content at all");
    g_ftpFileName = u"C.cm";
    ASSERT_TRUE(FetchKt150CmHistory(u"C", u"127.0.0.1"));
    EXPECT_TRUE(std::filesystem::exists(LocalPath("C.cm")));
    // An empty file is a success as well, because no length is refused for CM.
    PutRemote("file/file-c/E.cm", "");
    g_ftpFileName = u"E.cm";
    EXPECT_TRUE(FetchKt150CmHistory(u"E", u"127.0.0.1"));
}

struct KindCase {
    const char* name;
    FetchFunction fetch;
    const char16_t* fileName;
    // A length just off a valid one: 353 is one QAM record and a stray byte, 12399 and 12299 are
    // one byte short of 250 records, 4011 is one byte short of a Spectrum, and 300 is a Tilt
    // header without records.
    std::size_t badLength;
    const char* downloadLine;
    const char* lengthLine;  // nullptr: the kind has no length check
};

// The order matters: the test of overlong files takes an entry's index plus one as its kind
// number, so CM must stay first and Level sixth.
const std::vector<KindCase>& Kinds() {
    static const std::vector<KindCase> kinds = {
        {"CM", FetchKt150CmHistory, u"K.cm", 0, "ZolServer 下载CM(K)历史记录到本地失败...", nullptr},
        {"QAM", FetchKt150QamHistory, u"K.qd", 353, "ZolServer 下载QAM(K)历史记录到本地失败...",
         "ZolServer 解析QAM(K)历史记录文件发现数据长度(353个字节)异常..."},
        {"Limit", FetchKt150LimitHistory, u"K.lim", 12399,
         "ZolServer 下载合格线(Limit)(文件名称：K)历史记录到本地失败...",
         "ZolServer 解析合格线(Limit)(文件名称：K)历史记录文件发现数据长度(12399个字节)异常..."},
        {"Tilt", FetchKt150TiltHistory, u"K.til", 300, "ZolServer 下载斜率(K)历史记录到本地失败...",
         "ZolServer 解析斜率(K)历史记录文件发现数据长度(300个字节)异常..."},
        {"Spectrum", FetchKt150SpectrumHistory, u"K.spe", 4011, "ZolServer 下载频谱(K)历史记录到本地失败...",
         "ZolServer 解析频谱(K)历史记录文件发现数据长度(4011个字节)异常..."},
        {"Level", FetchKt150LevelHistory, u"K.lev", 12299, "ZolServer 下载电平(K)历史记录到本地失败...",
         "ZolServer 解析电平(K)历史记录文件发现数据长度(12299个字节)异常..."},
    };
    return kinds;
}

std::string Ascii(const char16_t* text) {
    // Narrows each unit to one char, which is right only for ASCII names such as those in the
    // table.
    return std::string(text, text + std::char_traits<char16_t>::length(text));
}

// The buffers as bytes, to show that a failed fetch left every one of them alone.
std::string AllBuffers() {
    // The copy takes in whole objects, padding included, so a write anywhere in a buffer shows.
    // Tilt and Level share one buffer, so four entries cover all kinds.
    std::string bytes;
    const auto add = [&](const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); };
    add(&g_kt150QamHistory, sizeof g_kt150QamHistory);
    add(&g_kt150TiltLevelHistory, sizeof g_kt150TiltLevelHistory);
    add(&g_kt150LimitHistory, sizeof g_kt150LimitHistory);
    add(&g_kt150SpectrumHistory, sizeof g_kt150SpectrumHistory);
    return bytes;
}

TEST_F(Kt150FetchTest, MissingRemoteFileLogsTheKindsLineAndLeavesNothing) {
    for (const KindCase& k : Kinds()) {
        g_ftpFileName = k.fileName;
        const std::string before = AllBuffers();
        EXPECT_FALSE(k.fetch(u"K", u"127.0.0.1", {})) << k.name;
        EXPECT_TRUE(LogHas(k.downloadLine)) << k.name;
        // Checks that a failed download doesn't leave an empty or partial local file, which would
        // make the next fetch of that name fail.
        EXPECT_FALSE(std::filesystem::exists(LocalPath(Ascii(k.fileName)))) << k.name;
        EXPECT_EQ(AllBuffers(), before) << k.name;
        EXPECT_EQ(g_deviceFtp, nullptr) << k.name;
    }
}

TEST_F(Kt150FetchTest, BadLengthLogsTheWholeLengthAndLeavesTheBuffer) {
    for (const KindCase& k : Kinds()) {
        if (k.lengthLine == nullptr) continue;
        const std::string name = Ascii(k.fileName);
        // The filler isn't zero, so bytes decoded by mistake would stand out against a buffer that
        // was reset.
        PutRemote("file/file-c/" + name, std::string(k.badLength, '\x11'));
        g_ftpFileName = k.fileName;
        const std::string before = AllBuffers();
        EXPECT_FALSE(k.fetch(u"K", u"127.0.0.1", {})) << k.name;
        EXPECT_TRUE(LogHas(k.lengthLine)) << k.name;
        EXPECT_EQ(AllBuffers(), before) << k.name;
        EXPECT_TRUE(std::filesystem::exists(LocalPath(name))) << k.name;  // for the caller to delete
        EXPECT_EQ(g_deviceFtp, nullptr) << k.name;
    }
}

// A file longer than its kind can be (250 records; CM and Spectrum, which have no upper length,
// 4 MiB) fails as it arrives: the download is refused and nothing of it stays in the program
// directory, however much the instrument would send.
TEST_F(Kt150FetchTest, AFileLongerThanItsKindCanBeIsRefusedAsItArrives) {
    const struct {
        int kind;
        // The limits for 250 records are 300 + 52 * 250 = 13300 for QAM, 400 + 48 * 250 = 12400
        // for Limit and 300 + 48 * 250 = 12300 for Tilt and Level.
        std::size_t length;
    } longest[] = {{1, 4u << 20}, {2, 13300}, {3, 12400}, {4, 12300}, {5, 4u << 20}, {6, 12300}};
    for (const KindCase& k : Kinds()) {
        // The index comes from the entry's address, which works because Kinds() returns the same
        // static vector on each call. The second entry, QAM, gives 1 + 1 = 2.
        const int kind = static_cast<int>(&k - Kinds().data()) + 1;
        std::size_t length = 0;
        for (const auto& l : longest) {
            if (l.kind == kind) length = l.length;
        }
        // Also stops the test if a kind has no entry in the list above, since length would then
        // still be 0.
        ASSERT_EQ(Kt150HistoryMaxBytes(kind), length) << k.name;
        const std::string name = Ascii(k.fileName);
        // Sparse: a gibibyte costs the server's disk nothing.
        PutRemote("file/file-c/" + name, "");
        std::filesystem::resize_file(RemotePath("file/file-c/" + name), std::uintmax_t{1} << 30);
        g_ftpFileName = k.fileName;
        const std::string before = AllBuffers();
        EXPECT_FALSE(k.fetch(u"K", u"127.0.0.1", {})) << k.name;
        EXPECT_TRUE(LogHas(k.downloadLine)) << k.name;
        EXPECT_EQ(AllBuffers(), before) << k.name;
        EXPECT_FALSE(std::filesystem::exists(LocalPath(name))) << k.name;
        EXPECT_EQ(g_deviceFtp, nullptr) << k.name;
        // One of the kind's longest is taken whole.
        std::filesystem::resize_file(RemotePath("file/file-c/" + name), length);
        // The resized file holds nothing but zero bytes and still decodes, as the length alone
        // decides whether it is accepted. The refused attempt must have left no local file, or
        // this download would fail.
        EXPECT_TRUE(k.fetch(u"K", u"127.0.0.1", {})) << k.name;
        EXPECT_EQ(std::filesystem::file_size(LocalPath(name)), length) << k.name;
        std::filesystem::remove(LocalPath(name));
    }
}

TEST_F(Kt150FetchTest, NoConnectionLogsTheAddress) {
    // With the wrong password the connection step fails, and the fetch logs the address instead of
    // a download line. No RETR may follow.
    UseAccount("user", "wrong");
    g_ftpFileName = u"H1.qd";
    EXPECT_FALSE(FetchKt150QamHistory(u"H1", u"127.0.0.1"));
    EXPECT_TRUE(LogHas("ZolServer 连接FTP服务器失败，IP地址为：127.0.0.1..."));
    EXPECT_EQ(CountCommandsStartingWith("RETR"), 0);
}

TEST_F(Kt150FetchTest, AnExistingLocalFileFailsTheFetch) {
    PutRemote("file/file-c/H1.qd", RecordFile(300, 52, 1));
    // The download doesn't overwrite a file that is already there, which is why callers must
    // delete theirs after each fetch.
    ASSERT_TRUE(testing_support::WriteFileBytes(LocalPath("H1.qd"), "old"));
    g_ftpFileName = u"H1.qd";
    EXPECT_FALSE(FetchKt150QamHistory(u"H1", u"127.0.0.1"));
    EXPECT_TRUE(LogHas("ZolServer 下载QAM(H1)历史记录到本地失败..."));
    EXPECT_EQ(g_kt150QamHistory.count, 0);
}

// Two clients running whole sequences at once: each holds the sequence lock from setting the
// names to deleting its local file, so each sees its own file decoded in the shared buffer.
TEST_F(Kt150FetchTest, WholeSequencesUnderTheLockDoNotMix) {
    // The two files differ in date and in record count, so a client that sees the other's data
    // can't count the round as good.
    PutRemote("file/file-a/A.qd", RecordFile(300, 52, 1, 11111111));
    PutRemote("file/file-b/B.qd", RecordFile(300, 52, 2, 22222222));
    constexpr int kRounds = 6;
    const auto client = [&](const char16_t* dir, const char16_t* file, int32_t date, int count, int& good) {
        for (int i = 0; i < kRounds; ++i) {
            // Held from setting the two names until the local file is deleted. The fetch locks the
            // same mutex again on this thread, which a plain mutex wouldn't allow.
            std::lock_guard<std::recursive_mutex> sequence(g_deviceFtpLock);
            g_ftpRemoteDir = dir;
            g_ftpFileName = file;
            const bool fetched = FetchKt150QamHistory(file, u"127.0.0.1");
            // Offers the other client a chance to run between the decode and the check. Without
            // the outer lock it could then replace the shared buffer.
            std::this_thread::yield();
            if (fetched && g_kt150QamHistory.info.date == date && g_kt150QamHistory.count == count) ++good;
            std::string local;
            // Each round downloads to the same local name, so a file left here would make the
            // client's next round fail.
            if (GetFtpLocalPath(local)) std::filesystem::remove(local);
        }
    };
    int goodA = 0;
    int goodB = 0;
    // Threads copy their arguments, so std::ref is needed for the counts to reach goodA and goodB.
    // Each counter has one writer and is read only after the joins, so it needs no lock.
    std::thread a(client, u"//file//file-a//", u"A.qd", 11111111, 1, std::ref(goodA));
    std::thread b(client, u"//file//file-b//", u"B.qd", 22222222, 2, std::ref(goodB));
    a.join();
    b.join();
    // All six rounds must be good, so a single mixed-up or failed fetch fails the test.
    EXPECT_EQ(goodA, kRounds);
    EXPECT_EQ(goodB, kRounds);
}

}  // namespace
