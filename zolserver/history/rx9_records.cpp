#include "history/rx9_records.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "history/little_endian.h"

std::int32_t Rx9BinRecord::Kind() const { return ReadLittleEndian<std::int32_t>(bytes + 8); }

std::int32_t Rx9SweepBlock::AverageCableLoss() const { return ReadLittleEndian<std::int32_t>(bytes); }
std::uint8_t Rx9SweepBlock::PointCountCode() const { return bytes[5]; }
std::uint8_t Rx9SweepBlock::Format() const { return bytes[7]; }
std::uint8_t Rx9SweepBlock::FailFlag() const { return bytes[1948]; }

std::uint16_t Rx9SweepBlock::FailPosition(std::size_t i) const {
    return i < kFailListSize ? ReadLittleEndian<std::uint16_t>(bytes + 1950 + 2 * i) : 0xFFFF;
}

std::int32_t Rx9SweepBlock::FailValue(std::size_t i) const {
    return i < kFailListSize ? ReadLittleEndian<std::int32_t>(bytes + 2032 + 4 * i) : -1;
}

float Rx9SweepBlock::WaveValue(std::size_t i) const {
    return i < kMaxWavePoints ? ReadLittleEndian<float>(bytes + kWaveOffset + 4 * i) : 0.0f;
}

int Rx9SweepPointCount(std::uint8_t code) {
    static constexpr int kCounts[] = {130, 259, 517, 1033, 2065};
    return code < std::size(kCounts) ? kCounts[code] : 0;
}

std::uint8_t Rx9PowerMeterBlock::MeasurementMode() const { return bytes[0]; }
double Rx9PowerMeterBlock::MeasuredValue() const { return ReadLittleEndian<double>(bytes + 1072); }

namespace {

void ReadText(const std::uint8_t* field, char (&text)[kRx9TextSize + 1]) {
    const auto* end = std::find(field, field + kRx9TextSize, std::uint8_t{0});
    const std::size_t length = static_cast<std::size_t>(end - field);
    std::memcpy(text, field, length);
    text[length] = '\0';
}

void ReadHeader(const std::uint8_t* p, Rx9BinHeaderRecord& header) {
    ReadText(p, header.text);
    for (int i = 0; i < 7; ++i) header.dateTime[i] = ReadLittleEndian<std::int32_t>(p + 24 + 4 * i);
    std::memcpy(header.reserved1, p + 52, 8);
    std::memcpy(header.reserved2, p + 60, 8);
    header.fileVersion = p[68];
    ReadText(p + 69, header.model);
    ReadText(p + 93, header.softwareVersion);
    ReadText(p + 117, header.dspVersion);
    ReadText(p + 141, header.hardwareVersion);
    header.recordCount = ReadLittleEndian<std::int32_t>(p + 168);
    for (int g = 0; g < 20; ++g) {
        for (int v = 0; v < 5; ++v)
            header.groups[g][v] = ReadLittleEndian<std::int32_t>(p + 172 + 4 * (5 * g + v));
    }
}

}  // namespace

int ParseRx9BinHistory(Rx9HistoryTables& t, const std::uint8_t* payload, std::size_t length) {
    if (payload == nullptr || length < kRx9HeaderSize) return 0;
    t.rx9BinFailed.store(0);
    Rx9BinHeaderRecord& header = t.rx9BinHeaders;
    ReadHeader(payload, header);
    const std::int32_t count = header.recordCount;
    // The count comes from the device: only what the payload really holds may be allocated.
    if (count < 1 || static_cast<std::size_t>(count) > (length - kRx9HeaderSize) / kRx9RecordSize) return 0;

    try {
        std::vector<Rx9BinRecord> records(static_cast<std::size_t>(count));
        std::vector<Rx9SweepBlock> sweeps(records.size());
        std::vector<Rx9PowerMeterBlock> powerMeters(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            std::memcpy(records[i].bytes, payload + kRx9HeaderSize + kRx9RecordSize * i, kRx9RecordSize);
            switch (records[i].Kind()) {
                case kRx9Sweep:
                    std::memcpy(sweeps[i].bytes, records[i].Data(), Rx9SweepBlock::kCopiedBytes);
                    break;
                case kRx9PowerMeter:
                    std::memcpy(powerMeters[i].bytes, records[i].Data(), Rx9PowerMeterBlock::kCopiedBytes);
                    break;
                default:
                    return 0;
            }
        }
        header.records = std::move(records);
        t.rx9SweepData = std::move(sweeps);
        t.rx9PowerMeterData = std::move(powerMeters);
    } catch (const std::exception&) {  // out of memory
        return 0;
    }
    return 1;
}

int ParseCcmtsHistory(Rx9HistoryTables& t, const std::uint8_t* payload, std::size_t length) {
    const std::size_t count = length / kCcmtsRecordSize;
    if (count > kCcmtsMaxRecords || length != count * kCcmtsRecordSize) return 0;
    if (count > 0 && payload == nullptr) return 0;
    auto& records = t.ccmtsHistories;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = payload + kCcmtsRecordSize * i;
        CcmtsHistoryRecord& r = records[i];
        r.measurementType = ReadLittleEndian<std::int32_t>(p);
        // Only the low four bytes of the 8-byte frequency field carry it, as a signed value.
        r.frequencyHz = ReadLittleEndian<std::int32_t>(p + 4);
        r.bandwidthHz = ReadLittleEndian<std::int32_t>(p + 12);
        r.modulation = ReadLittleEndian<std::int32_t>(p + 16);
        r.symbolRate = ReadLittleEndian<std::int32_t>(p + 20);
        r.level = ReadLittleEndian<float>(p + 24);
        r.mer = ReadLittleEndian<float>(p + 28);
        r.preBer = ReadLittleEndian<double>(p + 32);
        r.postBer = ReadLittleEndian<double>(p + 40);
    }
    t.ccmtsHistoryCounts = static_cast<int>(count);
    return 1;
}
