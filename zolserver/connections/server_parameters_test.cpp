#include <gtest/gtest.h>

#include <cstring>

#include "connections/netport/registry.h"
#include "history/kt150_history_files.h"
#include "scoped_global.h"

namespace {

// The service starts with the KT150 images as a reset leaves them: count 0, the info blocks from
// their template, every record zero.
TEST(InitServerParametersTest, ResetsTheKt150HistoryImages) {
    const testing_support::ScopedGlobal<Kt150QamHistory> qam(g_kt150QamHistory);
    const testing_support::ScopedGlobal<Kt150TiltLevelHistory> tiltLevel(g_kt150TiltLevelHistory);
    const testing_support::ScopedGlobal<Kt150SpectrumHistory> spectrum(g_kt150SpectrumHistory);
    const auto dirty = [] {
        std::memset(&g_kt150QamHistory, 0x5A, sizeof g_kt150QamHistory);
        std::memset(&g_kt150TiltLevelHistory, 0x5A, sizeof g_kt150TiltLevelHistory);
        std::memset(&g_kt150SpectrumHistory, 0x5A, sizeof g_kt150SpectrumHistory);
    };
    dirty();
    ASSERT_TRUE(InitServerParameters());
    const Kt150QamHistory qamAtStart = g_kt150QamHistory;
    const Kt150TiltLevelHistory tiltLevelAtStart = g_kt150TiltLevelHistory;
    const Kt150SpectrumHistory spectrumAtStart = g_kt150SpectrumHistory;
    EXPECT_EQ(qamAtStart.count, 0);
    EXPECT_EQ(tiltLevelAtStart.count, 0);
    EXPECT_EQ(spectrumAtStart.count, 0);

    dirty();
    for (int kind : {kKt150HistoryQam, kKt150HistoryTilt, kKt150HistorySpectrum})
        ResetKt150HistoryImage(kind);
    EXPECT_EQ(std::memcmp(&qamAtStart, &g_kt150QamHistory, sizeof qamAtStart), 0);
    EXPECT_EQ(std::memcmp(&tiltLevelAtStart, &g_kt150TiltLevelHistory, sizeof tiltLevelAtStart), 0);
    EXPECT_EQ(std::memcmp(&spectrumAtStart, &g_kt150SpectrumHistory, sizeof spectrumAtStart), 0);
}

}  // namespace
