// The binary history uploads of RX9 instruments and C-CMTS units, built byte by byte for tests:
// a BIN upload (a 572-byte head and records of 24012 bytes) and a C-CMTS list (48-byte records).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace testing_support {

struct Rx9SweepSpec {
    std::uint8_t pointCode = 0;
    std::uint8_t format = 0;
    std::int32_t cableLoss = 0;
    std::uint8_t failFlag = 0;
    std::vector<std::pair<std::uint16_t, std::int32_t>> fails;  // ended by 0xFFFF when fewer than 40
    float waveBase = 0;                                         // wave value k is waveBase + k / 8
};

struct Rx9PowerSpec {
    std::uint8_t mode = 0;
    double value = 0;
};

// The flag decides which of the two specs is written; the other one is ignored.
struct Rx9Record {
    bool sweep = true;
    Rx9SweepSpec s;
    Rx9PowerSpec p;
};

struct Rx9UploadContent {
    std::int32_t dateTime[7] = {2024, 5, 7, 9, 3, 1, 250};
    std::uint8_t fileVersion = 3;
    std::string model = "RX9-A", software = "1.2.3", dsp = "D4", hardware = "H5";
    std::vector<Rx9Record> records;
};

// Wave value k of a sweep built from `s`.
inline float Rx9TestWave(const Rx9SweepSpec& s, std::size_t k) {
    return s.waveBase + static_cast<float>(k) / 8;
}

// The buffer gets its full size at once, filled with zeros, so bytes that no field covers stay
// zero. Two records give 572 + 2 * 24012 = 48596 bytes, with the second record starting at 24584.
inline std::string Rx9Upload(const Rx9UploadContent& upload) {
    constexpr std::size_t kHead = 572, kRecord = 24012, kData = 12;
    LeBytes b(kHead + kRecord * upload.records.size());
    for (int i = 0; i < 7; ++i) b.I32(24 + 4 * i, upload.dateTime[i]);
    // Text writes no terminator, so a shorter string is ended by the zero fill. Model, software
    // and dsp each have 24 bytes before the next field begins, hardware has 27; a longer string
    // would run into its neighbour.
    b.U8(68, upload.fileVersion).Text(69, upload.model).Text(93, upload.software).Text(117, upload.dsp);
    b.Text(141, upload.hardware).I32(168, static_cast<std::int32_t>(upload.records.size()));
    for (std::size_t r = 0; r < upload.records.size(); ++r) {
        const std::size_t at = kHead + kRecord * r;
        const Rx9Record& rec = upload.records[r];
        b.I32(at + 8, rec.sweep ? 0 : 1);
        const std::size_t d = at + kData;
        if (rec.sweep) {
            const Rx9SweepSpec& s = rec.s;
            b.I32(d, s.cableLoss).U8(d + 5, s.pointCode).U8(d + 7, s.format).U8(d + 1948, s.failFlag);
            // All 40 slots are written whatever the list holds, and entries beyond the fortieth
            // are dropped. With two fails, slots 2 to 39 get 0xFFFF and -1.
            for (std::size_t j = 0; j < 40; ++j) {
                const bool used = j < s.fails.size();
                b.U16(d + 1950 + 2 * j, used ? s.fails[j].first : 0xFFFF);
                b.I32(d + 2032 + 4 * j, used ? s.fails[j].second : -1);
            }
            // The last value ends 2192 + 4 * 4130 = 18712 bytes into the data, within the record's
            // 24000. Steps of 1/8 are exact in binary, so small whole bases give values that can
            // be compared exactly.
            for (std::size_t k = 0; k < 4130; ++k) b.F32(d + 2192 + 4 * k, Rx9TestWave(s, k));
        } else {
            b.U8(d, rec.p.mode).F64(d + 1072, rec.p.value);
        }
    }
    return b.str();
}

struct CcmtsSpec {
    std::int32_t type = 0;
    std::int32_t freq = 0, bw = 0, qam = 0, sr = 0;
    float level = 0, mer = 0;
    double preBer = 0, postBer = 0;
};

// Bytes 8 to 11 of each record stay zero, and the last double ends at byte 48, where the next
// record starts. An empty list gives an empty string.
inline std::string CcmtsUpload(const std::vector<CcmtsSpec>& records) {
    LeBytes b(48 * records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const CcmtsSpec& r = records[i];
        const std::size_t at = 48 * i;
        b.I32(at, r.type).I32(at + 4, r.freq).I32(at + 12, r.bw).I32(at + 16, r.qam).I32(at + 20, r.sr);
        b.F32(at + 24, r.level).F32(at + 28, r.mer).F64(at + 32, r.preBer).F64(at + 40, r.postBer);
    }
    return b.str();
}

}  // namespace testing_support
