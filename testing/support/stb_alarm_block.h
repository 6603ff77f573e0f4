// The payload of a set-top box's alarm block as a box writes it, byte by byte: head word, 20-byte
// serial, record count, 18-byte channel records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "le_bytes.h"

namespace testing_support {

struct StbChannel {
    std::int16_t channel;
    std::array<std::uint8_t, 6> values;  // power, MER, BER before and after, SNR, EVM
};

// `count` is the record count written into the block (the number of records by default).
inline std::string StbAlarmPayload(const std::string& serial, const std::vector<StbChannel>& records,
                                   long long count = -1) {
    LeBytes b(28 + 18 * records.size());
    b.I32(0, 0x01020304);
    b.Bytes(4, std::vector<uint8_t>(serial.begin(), serial.end()));
    b.I32(24, static_cast<std::int32_t>(count < 0 ? static_cast<long long>(records.size()) : count));
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::size_t at = 28 + 18 * r;
        b.I16(at, records[r].channel);
        for (int v = 0; v < 6; ++v) b.U8(at + 2 + v, records[r].values[v]);
        for (int v = 8; v < 18; ++v) b.U8(at + v, 0xEE);  // what the service does not read
    }
    return b.str();
}

// The payload as one definite-length block.
inline std::string DefiniteBlock(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    return "#" + std::to_string(length.size()) + length + payload + "\r\n";
}

}  // namespace testing_support
