// A set-top box's alarm block as the box sends it: a definite-length block whose payload holds the
// box's serial number and `channels` records of 18 bytes; `round` varies the values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace bench {

// The most channels one block carries.
inline constexpr int kAlarmChannels = 2274;

inline std::string AlarmBlock(const std::string& serial, int round, int channels = kAlarmChannels) {
    std::string p(28 + 18 * static_cast<std::size_t>(channels), '\0');
    p[0] = 4;
    std::memcpy(&p[4], serial.data(), std::min<std::size_t>(serial.size(), 20));
    const std::int32_t count = channels;
    std::memcpy(&p[24], &count, 4);
    for (int c = 0; c < channels; ++c) {
        char* r = &p[28 + 18 * static_cast<std::size_t>(c)];
        const std::int16_t channel = static_cast<std::int16_t>(c + 1);
        std::memcpy(r, &channel, 2);
        for (int v = 0; v < 6; ++v) r[2 + v] = static_cast<char>((c + v + round) & 0xff);
    }
    const std::string length = std::to_string(p.size());
    std::string block(1, '#');
    block += std::to_string(length.size());
    block += length;
    block += p;
    block += "\r\n";
    return block;
}

}  // namespace bench
