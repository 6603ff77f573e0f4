// The binary history records that RX9 instruments (antenna-feeder sweeps and optical power-meter
// readings) and C-CMTS units upload on a KT310-listener connection, and the tables of one
// connection that they are decoded into.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/atomic_cell.h"

inline constexpr std::size_t kRx9HeaderSize = 572;
inline constexpr std::size_t kRx9RecordSize = 24012;
inline constexpr std::size_t kRx9RecordHeadSize = 12;
inline constexpr std::size_t kRx9TextSize = 24;
inline constexpr std::size_t kCcmtsRecordSize = 48;
inline constexpr std::size_t kCcmtsMaxRecords = 12;

enum Rx9RecordKind : std::int32_t { kRx9Sweep = 0, kRx9PowerMeter = 1 };

// One received record: a head of three signed 32-bit values (the third its kind), then its data.
struct Rx9BinRecord {
    std::uint8_t bytes[kRx9RecordSize];

    std::int32_t Kind() const;
    const std::uint8_t* Data() const { return bytes + kRx9RecordHeadSize; }
    bool operator==(const Rx9BinRecord&) const = default;
};

struct Rx9BinHeaderRecord {
    char text[kRx9TextSize + 1];  // texts end at their first NUL or after 24 bytes
    std::int32_t dateTime[7];     // year, month, day, hour, minute, second, millisecond
    std::uint8_t reserved1[8];
    std::uint8_t reserved2[8];
    std::uint8_t fileVersion;
    char model[kRx9TextSize + 1];
    char softwareVersion[kRx9TextSize + 1];
    char dspVersion[kRx9TextSize + 1];
    char hardwareVersion[kRx9TextSize + 1];
    std::int32_t recordCount;
    std::int32_t groups[20][5];
    std::vector<Rx9BinRecord> records;

    bool operator==(const Rx9BinHeaderRecord&) const = default;
};

// The data of a sweep record: the first 18712 bytes of its record data, which hold the 4130 wave
// values (two per point) of the longest sweep, 2065 points.
struct Rx9SweepBlock {
    static constexpr std::size_t kFailListSize = 40;
    static constexpr std::size_t kWaveOffset = 2192;
    static constexpr std::size_t kCopiedBytes = kWaveOffset + 4 * 2 * 2065;
    static constexpr std::size_t kMaxWavePoints = (kCopiedBytes - kWaveOffset) / 4;

    std::uint8_t bytes[18744];
    static_assert(kCopiedBytes <= sizeof bytes);

    std::int32_t AverageCableLoss() const;
    std::uint8_t PointCountCode() const;  // 0..4: 130, 259, 517, 1033, 2065 points
    std::uint8_t Format() const;
    std::uint8_t FailFlag() const;
    std::uint16_t FailPosition(std::size_t i) const;  // 0xFFFF ends the list; i < kFailListSize
    std::int32_t FailValue(std::size_t i) const;      // -1 (0xFFFFFFFF) ends the list
    float WaveValue(std::size_t i) const;             // i < kMaxWavePoints
    bool operator==(const Rx9SweepBlock&) const = default;
};

// The point count of a sweep's point-count code, 0 for a code outside 0..4.
int Rx9SweepPointCount(std::uint8_t code);

// The data of a power-meter record. The measured value lies at byte 1072, so the first 1080
// bytes of the record data are kept.
struct Rx9PowerMeterBlock {
    static constexpr std::size_t kCopiedBytes = 1080;

    std::uint8_t bytes[1080];

    std::uint8_t MeasurementMode() const;
    double MeasuredValue() const;
    bool operator==(const Rx9PowerMeterBlock&) const = default;
};

enum CcmtsMeasurementType : std::int32_t { kCcmtsDownstream = 0, kCcmtsUpstream = 1 };

struct CcmtsHistoryRecord {
    std::int32_t measurementType;
    std::int64_t frequencyHz;
    std::int32_t bandwidthHz;  // upstream
    std::int32_t modulation;   // the QAM order
    std::int32_t symbolRate;   // downstream
    float level;
    float mer;       // downstream
    double preBer;   // downstream
    double postBer;  // downstream

    bool operator==(const CcmtsHistoryRecord&) const = default;
};

// A row that a C-CMTS list stored: its monthly table (year * 100 + month, direction) and id, so
// that a list that fails part-way can be taken back whole.
struct CcmtsStoredRow {
    std::int32_t month;
    std::uint8_t upstream;
    std::int64_t id;

    bool operator==(const CcmtsStoredRow&) const = default;
};

// The RX9 and C-CMTS history tables of one KT310-listener connection: each field is the
// connection's entry of the table of that name.
struct Rx9HistoryTables {
    Rx9BinHeaderRecord rx9BinHeaders{};
    std::vector<Rx9SweepBlock> rx9SweepData{};            // index = record index
    std::vector<Rx9PowerMeterBlock> rx9PowerMeterData{};  // index = record index
    platform::AtomicCell<std::uint8_t> rx9BinFailed{};
    std::array<CcmtsHistoryRecord, kCcmtsMaxRecords> ccmtsHistories{};
    int ccmtsHistoryCounts = 0;
    std::array<CcmtsStoredRow, kCcmtsMaxRecords> ccmtsStoredRows{};
    int ccmtsStoredCount = 0;

    bool operator==(const Rx9HistoryTables&) const = default;
};

// Decodes an RX9 BIN upload (a 572-byte header and its records of 24012 bytes) into the
// connection's tables. 0 when the payload is shorter than the header, names no record, names more
// records than it holds or holds a record of an unknown kind; the record arrays are replaced
// only by a whole accepted upload. The caller must not replace a connection's arrays while a
// storage request of its previous upload may still read them.
int ParseRx9BinHistory(Rx9HistoryTables& t, const std::uint8_t* payload, std::size_t length);

// Decodes a C-CMTS upload: a whole number of 48-byte records, at most 12 (none is valid).
int ParseCcmtsHistory(Rx9HistoryTables& t, const std::uint8_t* payload, std::size_t length);
