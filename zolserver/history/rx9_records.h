// The binary history records that RX9 instruments (antenna-feeder sweeps and optical power-meter
// readings) and C-CMTS units upload on a KT310-listener connection, and the per-connection
// tables they are decoded into.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "history/history_records.h"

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
};

// The data of a sweep record (the first 18667 bytes of its record data).
struct Rx9SweepBlock {
    static constexpr std::size_t kFailListSize = 40;
    static constexpr std::size_t kWaveOffset = 2192;
    static constexpr std::size_t kCopiedBytes = 18667;
    static constexpr std::size_t kMaxWavePoints = (kCopiedBytes - kWaveOffset) / 4;

    std::uint8_t bytes[18744];

    std::int32_t AverageCableLoss() const;
    std::uint8_t PointCountCode() const;  // 0..4: 130, 259, 517, 1033, 2065 points
    std::uint8_t Format() const;
    std::uint8_t FailFlag() const;
    std::uint16_t FailPosition(std::size_t i) const;  // 0xFFFF ends the list; i < kFailListSize
    std::int32_t FailValue(std::size_t i) const;      // -1 (0xFFFFFFFF) ends the list
    float WaveValue(std::size_t i) const;             // i < kMaxWavePoints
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
};

extern Kt310Table<Rx9BinHeaderRecord> g_rx9BinHeaders;
extern Kt310Table<std::vector<Rx9SweepBlock>> g_rx9SweepData;            // index = record index
extern Kt310Table<std::vector<Rx9PowerMeterBlock>> g_rx9PowerMeterData;  // index = record index
extern std::array<std::atomic<std::uint8_t>, kKt310TableSize> g_rx9BinFailed;
extern Kt310Table<std::array<CcmtsHistoryRecord, kCcmtsMaxRecords>> g_ccmtsHistories;
extern std::array<int, kKt310TableSize> g_ccmtsHistoryCounts;

// Decodes an RX9 BIN upload (a 572-byte header and its records of 24012 bytes) into connection
// s's entries. 0 when the payload is shorter than the header, names no record, names more
// records than it holds or holds a record of an unknown kind; the record arrays are replaced
// only by a whole accepted upload. The caller must not replace a connection's arrays while a
// storage request of its previous upload may still read them.
int ParseRx9BinHistory(int s, const std::uint8_t* payload, std::size_t length);

// Decodes a C-CMTS upload: a whole number of 48-byte records, at most 12 (none is valid).
int ParseCcmtsHistory(int s, const std::uint8_t* payload, std::size_t length);
