// The binary history files of a KT150 analyzer and their in-memory buffers.
// Decoding only: the files are fetched by kt150_history_fetch, the bytes are decoded here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The same numbers as the request codes that store each kind.
enum Kt150HistoryKind : int {
    kKt150HistoryCm = 1,
    kKt150HistoryQam = 2,
    kKt150HistoryLimit = 3,
    kKt150HistoryTilt = 4,
    kKt150HistorySpectrum = 5,
    kKt150HistoryLevel = 6,
};

inline constexpr int kKt150MaxRecords = 250;
inline constexpr int kKt150SpectrumPoints = 301;

// File layout (little-endian, packed).
inline constexpr std::size_t kKt150DateOffset = 161;
inline constexpr std::size_t kKt150TimeOffset = 165;
inline constexpr std::size_t kKt150ShortHeaderLength = 300;  // QAM, Tilt, Level
inline constexpr std::size_t kKt150LongHeaderLength = 400;   // Limit, Spectrum
inline constexpr std::size_t kKt150QamRecordLength = 52;
inline constexpr std::size_t kKt150LevelRecordLength = 48;
inline constexpr std::size_t kKt150SpectrumPointLength = 12;
inline constexpr std::size_t kKt150SpectrumDataLength = kKt150SpectrumPoints * kKt150SpectrumPointLength;

// Fields are named after their offset in the file record; the record layout is naturally aligned,
// so the struct has the file's layout as well.
struct Kt150LevelRecord {
    int8_t i8At0;
    uint8_t u8At1;
    uint8_t flagsAt2;  // bits 7 and 6 are used
    uint8_t u8At3;
    int32_t i32At4;
    int32_t i32At8;
    int32_t i32At12;
    int16_t i16At16;
    int16_t i16At18;
    uint8_t textAt20[4];  // up to four characters, zero-padded
    int32_t i32At24;
    uint8_t u8At28;
    uint8_t unreadAt29[7];  // not read from the file; always zero
    int32_t i32At36;
    int32_t i32At40;
    int32_t i32At44;
};
static_assert(sizeof(Kt150LevelRecord) == kKt150LevelRecordLength);

struct Kt150QamRecord : Kt150LevelRecord {
    int32_t i32At48;
};
static_assert(sizeof(Kt150QamRecord) == kKt150QamRecordLength);

struct Kt150SpectrumPoint {
    float level;  // rounded to two decimals when decoded
    int32_t i32At4;
    int32_t i32At8;
};
static_assert(sizeof(Kt150SpectrumPoint) == kKt150SpectrumPointLength);

// The record's header as kept in memory: constant texts from the template, then date and time.
struct Kt150HistoryInfoBlock {
    char version[10];  // "V1.00"
    char model[20];    // "KT150"
    char maker[20];    // "Pelmora"
    uint8_t reserved[118];
    int32_t date;  // yyyymmdd
    int32_t time;  // hhmmss
};
static_assert(sizeof(Kt150HistoryInfoBlock) == 176);

// The 17 Spectrum header values, in file order; named after their file offsets.
struct Kt150SpectrumHeader {
    int32_t i32At300;
    int32_t i32At304;
    int32_t i32At308;
    int32_t i32At312;
    int32_t i32At316;
    uint8_t u8At320;
    uint8_t u8At321;
    uint8_t u8At322;
    uint8_t u8At323;
    uint8_t u8At324;
    uint8_t u8At325;
    int32_t i32At326;
    int32_t i32At330;
    uint8_t u8At334;
    uint8_t u8At335;
    uint8_t u8At336;
    int32_t i32At337;
};

struct Kt150QamHistory {
    int32_t count;
    Kt150HistoryInfoBlock info;
    Kt150QamRecord records[kKt150MaxRecords];
};

// Filled by both the Tilt and the Level fetch.
struct Kt150TiltLevelHistory {
    int32_t count;
    Kt150HistoryInfoBlock info;
    Kt150LevelRecord records[kKt150MaxRecords];
};

struct Kt150LimitHistory {
    int32_t count;
    int32_t header[8];           // offsets 300 to 328
    Kt150HistoryInfoBlock info;  // only date and time are filled
    Kt150LevelRecord records[kKt150MaxRecords];
};

struct Kt150SpectrumHistory {
    int32_t count;  // 301 after a decode
    Kt150SpectrumHeader header;
    Kt150HistoryInfoBlock info;
    Kt150SpectrumPoint points[kKt150SpectrumPoints];
};

// One buffer per kind for the whole service, holding the last decoded file of that kind.
// Written and read only inside a KT150 command sequence (g_deviceFtpLock, device_ftp_client.h).
extern Kt150QamHistory g_kt150QamHistory;
extern Kt150TiltLevelHistory g_kt150TiltLevelHistory;
extern Kt150LimitHistory g_kt150LimitHistory;
extern Kt150SpectrumHistory g_kt150SpectrumHistory;

// The autotest project file that the project request builds and the autotest command uploads
// unchanged; one for the whole service, used inside a KT150 command sequence only.
inline constexpr std::size_t kKt150ProjectBlockLength = 1650;
extern std::array<char, kKt150ProjectBlockLength> g_kt150ProjectBlock;

// Kind 2 resets g_kt150QamHistory, kinds 4 and 6 g_kt150TiltLevelHistory, kind 5
// g_kt150SpectrumHistory; any other kind does nothing.
void ResetKt150HistoryImage(int kind);

// The accepted file lengths of each kind (CM: any length).
bool IsKt150HistoryLengthValid(int kind, std::size_t length);

// The most bytes a download of a file of this kind takes from an instrument; a longer one
// fails as it arrives, before it fills the program directory. QAM, Tilt, Level and Limit: the
// longest length the kind accepts (its header and 250 records). CM and Spectrum files have no
// upper length (CM is not read, a Spectrum's bytes after its 301st point are ignored): they get
// kKt150OpenHistoryMaxBytes, a thousand times the longest Spectrum the decoder reads.
inline constexpr std::size_t kKt150OpenHistoryMaxBytes = 4u << 20;
std::size_t Kt150HistoryMaxBytes(int kind);

// The largest plan file an upload sends. Its format is the instrument's own and is not read
// here; a plan names at most the 250 channels that the instrument's files hold, and 1 MiB gives
// each of them over 4 KiB, 28 times the 148-byte row of the user channel plans that the service
// sends its instruments itself.
inline constexpr std::size_t kKt150PlanFileMaxBytes = 1u << 20;

// Each decoder refuses (false, `out` untouched) a file whose length its kind does not accept.
// QAM, Tilt, Level and Spectrum reset `out` before filling it; Limit overwrites in place.
// Spectrum reads the first 301 points and ignores any bytes after them.
bool DecodeKt150QamHistory(std::span<const uint8_t> file, Kt150QamHistory& out);
bool DecodeKt150LevelHistory(std::span<const uint8_t> file, Kt150TiltLevelHistory& out);  // Tilt, Level
bool DecodeKt150LimitHistory(std::span<const uint8_t> file, Kt150LimitHistory& out);
bool DecodeKt150SpectrumHistory(std::span<const uint8_t> file, Kt150SpectrumHistory& out);

// The level as stored: the float written with two decimals and read back.
float RoundKt150Level(float level);
