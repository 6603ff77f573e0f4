// libFuzzer target over the KT150 history decoders.
//
// Each input is decoded as it is by every decoder, and once more laid out as a file of a length
// near the accepted ones (chosen by the first bytes), so that the decoding paths are reached as
// often as the refusals. A decoder must accept exactly the lengths its kind accepts and never
// report more records than the buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "history/kt150_history_files.h"

namespace {

Kt150QamHistory qam;
Kt150TiltLevelHistory level;
Kt150LimitHistory limit;
Kt150SpectrumHistory spectrum;

void Check(bool condition) {
    if (!condition) std::abort();
}

void DecodeAll(std::span<const uint8_t> file) {
    const std::size_t n = file.size();
    const bool qamOk = DecodeKt150QamHistory(file, qam);
    Check(qamOk == IsKt150HistoryLengthValid(kKt150HistoryQam, n));
    if (qamOk)
        Check(qam.count >= 1 && qam.count <= kKt150MaxRecords && 300 + 52 * std::size_t(qam.count) == n);

    const bool levelOk = DecodeKt150LevelHistory(file, level);
    Check(levelOk == IsKt150HistoryLengthValid(kKt150HistoryTilt, n));
    if (levelOk)
        Check(level.count >= 1 && level.count <= kKt150MaxRecords &&
              300 + 48 * std::size_t(level.count) == n);

    const bool limitOk = DecodeKt150LimitHistory(file, limit);
    Check(limitOk == IsKt150HistoryLengthValid(kKt150HistoryLimit, n));
    if (limitOk)
        Check(limit.count >= 1 && limit.count <= kKt150MaxRecords &&
              400 + 48 * std::size_t(limit.count) == n);

    const bool spectrumOk = DecodeKt150SpectrumHistory(file, spectrum);
    Check(spectrumOk == (n >= 4012));
    if (spectrumOk) {
        Check(spectrum.count == kKt150SpectrumPoints);
        for (const Kt150SpectrumPoint& p : spectrum.points) {
            Check(p.level != p.level || RoundKt150Level(p.level) == p.level);  // rounding is stable
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    DecodeAll(std::span<const uint8_t>(data, size));
    if (size < 3) return 0;

    // A header of 300 or 400 bytes, records of 12 (200 to 455 of them), 48 or 52 bytes (0 to 255),
    // and 0 to 63 stray bytes, filled with the rest of the input over and over.
    static constexpr std::size_t kHeaders[] = {300, 400};
    static constexpr std::size_t kRecords[] = {12, 48, 52};
    const std::size_t header = kHeaders[data[0] & 1];
    const std::size_t record = kRecords[(data[0] >> 1) % 3];
    const std::size_t stray = (data[0] >> 3) & 1 ? data[2] & 63 : 0;
    const std::size_t records = data[1] + (record == 12 ? 200 : 0);
    std::vector<uint8_t> file(header + record * records + stray);
    if (size > 3) {
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = data[3 + i % (size - 3)];
    }
    DecodeAll(file);
    return 0;
}
