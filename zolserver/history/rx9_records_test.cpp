#include "history/rx9_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The tables of the connection that the tests upload on, kept from test to test as a connection
// keeps them from one upload to the next.
Rx9HistoryTables t;

// A payload built field by field, little-endian, as the instruments send it.
class Bytes {
public:
    explicit Bytes(std::size_t size) : m_bytes(size, 0) {}
    template <class T>
    Bytes& Put(std::size_t offset, T value) {
        std::memcpy(m_bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    Bytes& PutText(std::size_t offset, const std::string& text) {
        std::memcpy(m_bytes.data() + offset, text.data(), text.size());
        return *this;
    }
    void Append(const Bytes& other) {
        m_bytes.insert(m_bytes.end(), other.m_bytes.begin(), other.m_bytes.end());
    }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    void Resize(std::size_t size) { m_bytes.resize(size); }

private:
    std::vector<std::uint8_t> m_bytes;
};

Bytes Rx9Header(std::int32_t count) {
    Bytes header(kRx9HeaderSize);
    header.PutText(0, "RX9 BIN FILE");
    const std::int32_t dateTime[] = {2024, 3, 5, 9, 5, 0, 250};
    for (int i = 0; i < 7; ++i) header.Put<std::int32_t>(24 + 4 * i, dateTime[i]);
    header.Put<std::uint8_t>(68, 3);
    header.PutText(69, "RX9-A");
    header.PutText(93, "SW-1.2.3");
    header.PutText(117, "DSP-0.9");
    header.PutText(141, std::string(24, 'H'));  // a full-width text has no NUL
    header.Put<std::int32_t>(168, count);
    header.Put<std::int32_t>(172 + 4 * 99, -7);  // the last of the 20 groups of five
    return header;
}

Bytes SweepRecord(std::int32_t cableLoss, float firstWave) {
    Bytes record(kRx9RecordSize);
    record.Put<std::int32_t>(8, kRx9Sweep);
    const std::size_t d = kRx9RecordHeadSize;
    record.Put<std::int32_t>(d + 0, cableLoss);
    record.Put<std::uint8_t>(d + 5, 2);
    record.Put<std::uint8_t>(d + 7, 1);
    record.Put<std::uint8_t>(d + 1948, 1);
    record.Put<std::uint16_t>(d + 1950, 17).Put<std::uint16_t>(d + 1952, 0xFFFF);
    record.Put<std::int32_t>(d + 2032, -350).Put<std::uint32_t>(d + 2036, 0xFFFFFFFF);
    record.Put<float>(d + 2192, firstWave).Put<float>(d + 2196, -1.25f);
    // Beyond the copied bytes of data: never part of the sweep block.
    record.Put<std::uint8_t>(d + Rx9SweepBlock::kCopiedBytes, 0xAB);
    return record;
}

Bytes PowerMeterRecord(std::uint8_t mode, double value) {
    Bytes record(kRx9RecordSize);
    record.Put<std::int32_t>(8, kRx9PowerMeter);
    record.Put<std::uint8_t>(kRx9RecordHeadSize + 0, mode);
    record.Put<double>(kRx9RecordHeadSize + 1072, value);
    return record;
}

TEST(Rx9BinHistory, DecodesTheHeaderAndEachRecordByKind) {
    Bytes payload = Rx9Header(2);
    payload.Append(SweepRecord(-12, 3.5f));
    payload.Append(PowerMeterRecord(4, -17.625));
    t.rx9BinFailed.store(1);
    ASSERT_EQ(ParseRx9BinHistory(t, payload.data(), payload.size()), 1);
    EXPECT_EQ(t.rx9BinFailed.load(), 0);

    const Rx9BinHeaderRecord& h = t.rx9BinHeaders;
    EXPECT_STREQ(h.text, "RX9 BIN FILE");
    EXPECT_EQ(std::vector<int>(h.dateTime, h.dateTime + 7), (std::vector<int>{2024, 3, 5, 9, 5, 0, 250}));
    EXPECT_EQ(h.fileVersion, 3);
    EXPECT_STREQ(h.model, "RX9-A");
    EXPECT_STREQ(h.softwareVersion, "SW-1.2.3");
    EXPECT_STREQ(h.dspVersion, "DSP-0.9");
    EXPECT_EQ(std::string(h.hardwareVersion), std::string(24, 'H'));
    EXPECT_EQ(h.recordCount, 2);
    EXPECT_EQ(h.groups[19][4], -7);
    ASSERT_EQ(h.records.size(), 2u);
    EXPECT_EQ(h.records[1].Kind(), kRx9PowerMeter);
    // The second record is read from offset 572 + 24012.
    EXPECT_EQ(std::memcmp(h.records[1].bytes, payload.data() + 24584, kRx9RecordSize), 0);

    ASSERT_EQ(t.rx9SweepData.size(), 2u);
    const Rx9SweepBlock& sweep = t.rx9SweepData[0];
    EXPECT_EQ(sweep.AverageCableLoss(), -12);
    EXPECT_EQ(sweep.PointCountCode(), 2);
    EXPECT_EQ(Rx9SweepPointCount(sweep.PointCountCode()), 517);
    EXPECT_EQ(sweep.Format(), 1);
    EXPECT_EQ(sweep.FailFlag(), 1);
    EXPECT_EQ(sweep.FailPosition(0), 17);
    EXPECT_EQ(sweep.FailPosition(1), 0xFFFF);
    EXPECT_EQ(sweep.FailValue(0), -350);
    EXPECT_EQ(sweep.FailValue(1), -1);
    EXPECT_EQ(sweep.WaveValue(0), 3.5f);
    EXPECT_EQ(sweep.WaveValue(1), -1.25f);
    EXPECT_EQ(sweep.bytes[Rx9SweepBlock::kCopiedBytes], 0);

    ASSERT_EQ(t.rx9PowerMeterData.size(), 2u);
    EXPECT_EQ(t.rx9PowerMeterData[1].MeasurementMode(), 4);
    EXPECT_EQ(t.rx9PowerMeterData[1].MeasuredValue(), -17.625);
}

TEST(Rx9BinHistory, PointCountCodes) {
    const int counts[] = {130, 259, 517, 1033, 2065, 0, 0};
    for (std::uint8_t code = 0; code < 7; ++code)
        EXPECT_EQ(Rx9SweepPointCount(code), counts[code]) << int(code);
}

TEST(Rx9BinHistory, RefusedPayloadsKeepTheLastAcceptedRecords) {
    Bytes good = Rx9Header(1);
    good.Append(PowerMeterRecord(1, 2.5));
    ASSERT_EQ(ParseRx9BinHistory(t, good.data(), good.size()), 1);

    Bytes kindTwo = Rx9Header(2);
    kindTwo.Append(SweepRecord(1, 1));
    Bytes unknown = PowerMeterRecord(0, 0);
    unknown.Put<std::int32_t>(8, 2);
    kindTwo.Append(unknown);

    Bytes shortByOne = Rx9Header(2);
    shortByOne.Append(SweepRecord(1, 1));
    shortByOne.Append(SweepRecord(2, 2));
    shortByOne.Resize(shortByOne.size() - 1);

    const Bytes noRecord = Rx9Header(0);
    const Bytes negativeCount = Rx9Header(-1);
    Bytes hugeCount = Rx9Header(0x7FFFFFFF);
    hugeCount.Append(SweepRecord(1, 1));

    struct Case {
        const char* what;
        const Bytes* payload;
        std::size_t length;
    } cases[] = {
        {"no record", &noRecord, 0},
        {"negative count", &negativeCount, 0},
        {"record of kind 2", &kindTwo, 0},
        {"payload one byte short", &shortByOne, 0},
        {"count the payload cannot hold", &hugeCount, 0},
        {"header cut short", &good, kRx9HeaderSize - 1},
        {"three bytes", &good, 3},
        {"empty", &good, std::size_t(-1)},
    };
    for (const Case& c : cases) {
        const std::size_t length =
            c.length == std::size_t(-1) ? 0 : (c.length != 0 ? c.length : c.payload->size());
        EXPECT_EQ(ParseRx9BinHistory(t, c.payload->data(), length), 0) << c.what;
        ASSERT_EQ(t.rx9BinHeaders.records.size(), 1u) << c.what;
        EXPECT_EQ(t.rx9BinHeaders.records[0].Kind(), kRx9PowerMeter) << c.what;
        EXPECT_EQ(t.rx9PowerMeterData[0].MeasuredValue(), 2.5) << c.what;
    }
    EXPECT_EQ(ParseRx9BinHistory(t, nullptr, 10000), 0);
}

Bytes CcmtsRecord(std::int32_t type, const std::uint8_t (&frequency)[8]) {
    Bytes record(kCcmtsRecordSize);
    record.Put<std::int32_t>(0, type);
    for (int i = 0; i < 8; ++i) record.Put<std::uint8_t>(4 + i, frequency[i]);
    record.Put<std::int32_t>(12, 6400000);
    record.Put<std::int32_t>(16, 256);
    record.Put<std::int32_t>(20, 6952);
    record.Put<float>(24, 62.5f);
    record.Put<float>(28, 38.25f);
    record.Put<double>(32, 1.5e-7);
    record.Put<double>(40, 2e-9);
    return record;
}

TEST(CcmtsHistory, DecodesEachRecord) {
    Bytes payload(0);
    payload.Append(CcmtsRecord(kCcmtsDownstream, {0x00, 0xCA, 0x9A, 0x3B, 0xFF, 0xFF, 0xFF, 0xFF}));
    payload.Append(CcmtsRecord(kCcmtsUpstream, {0x00, 0x00, 0x00, 0x80, 0x12, 0x34, 0x56, 0x78}));
    ASSERT_EQ(ParseCcmtsHistory(t, payload.data(), payload.size()), 1);
    ASSERT_EQ(t.ccmtsHistoryCounts, 2);
    const CcmtsHistoryRecord& down = t.ccmtsHistories[0];
    EXPECT_EQ(down.measurementType, kCcmtsDownstream);
    EXPECT_EQ(down.frequencyHz, 1000000000);
    EXPECT_EQ(down.bandwidthHz, 6400000);
    EXPECT_EQ(down.modulation, 256);
    EXPECT_EQ(down.symbolRate, 6952);
    EXPECT_EQ(down.level, 62.5f);
    EXPECT_EQ(down.mer, 38.25f);
    EXPECT_EQ(down.preBer, 1.5e-7);
    EXPECT_EQ(down.postBer, 2e-9);
    EXPECT_EQ(t.ccmtsHistories[1].measurementType, kCcmtsUpstream);
    EXPECT_EQ(t.ccmtsHistories[1].frequencyHz, -2147483648LL);
}

TEST(CcmtsHistory, LengthMustBeAWholeNumberOfAtMostTwelveRecords) {
    const std::uint8_t frequency[8] = {};
    Bytes thirteen(0);
    for (int i = 0; i < 13; ++i) thirteen.Append(CcmtsRecord(0, frequency));
    const std::pair<std::size_t, int> cases[] = {{0, 0}, {48, 1}, {96, 2}, {576, 12}};
    for (const auto& [length, count] : cases) {
        t.ccmtsHistoryCounts = -1;
        EXPECT_EQ(ParseCcmtsHistory(t, thirteen.data(), length), 1) << length;
        EXPECT_EQ(t.ccmtsHistoryCounts, count) << length;
    }
    EXPECT_EQ(ParseCcmtsHistory(t, nullptr, 0), 1);
    EXPECT_EQ(t.ccmtsHistoryCounts, 0);
    for (std::size_t length :
         {std::size_t{624}, std::size_t{50}, std::size_t{47}, std::size_t{3}, std::size_t{1}}) {
        t.ccmtsHistoryCounts = 5;
        EXPECT_EQ(ParseCcmtsHistory(t, thirteen.data(), length), 0) << length;
        EXPECT_EQ(t.ccmtsHistoryCounts, 5) << length;
    }
    EXPECT_EQ(ParseCcmtsHistory(t, nullptr, 48), 0);
}

}  // namespace
