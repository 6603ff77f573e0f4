// Throughput of the CSV history parsers on a generated upload of the size an instrument sends
// after a full autotest: every section listed, a few hundred channels, a full spectrum trace,
// constellations and cable-modem blocks. Bytes per second are the upload's bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/config.h"
#include "history/history.h"
#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

// The tables of the connection that the uploads arrive on.
CsvHistoryTables connectionTables;

// Text past 511 bytes is cut by snprintf, but the CRLF is added outside the buffer, so even a cut
// row still ends properly. The format goes through snprintf, so a literal percent sign must be
// doubled.
std::string Line(const char* format, auto... args) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return std::string(buffer) + "\r\n";
}

// Builds the whole upload as UTF-8 with CRLF row ends. The version goes only into the first row,
// and the rest is the same on each call, so runs stay comparable.
std::string GenerateUpload(const char* version) {
    std::string text;
    text += Line("Version,%s", version);
    text += "Machine Type,KT310\r\nSerial Num,KT3100001234\r\nCalibration Time,2024-01-01\r\n";
    text +=
        "Operator Name,张工\r\nOperator ID,zhang\r\nCompany,测试公司\r\nDate,2024-03-05\r\nTime,09:05:00\r\n";
    text += "Test address,东路12号\r\nProject,12\r\nWork order ID,7\r\nSync,No\r\nLevel Unit,dBμV\r\n\r\n";
    // These nine names stand in the same order as the sections written below and as the section
    // parsers called in ParseUpload. A section added here needs its rows and its parser call too.
    text += "[Content]\r\nChannel Scan\r\nAnalog Channel Test\r\nDigital Channel Test\r\nTilt\r\n";
    text += "Spectrum Setting\r\nSpectrum\r\nConstellation\r\nCM Downstream\r\nEqualizer Taps\r\n\r\n";

    text +=
        "[Channel Scan]\r\nNo.,Ch,EIA CH,Type,Freq (MHz),Audio/BW (MHz),Level/Power (dBμV),Audio.Level "
        "(dBμV),"
        "MER (dB),Pre-BER,Post-BER\r\n";
    // Row 1 has 58.00 MHz and level 71.0, row 300 has 2450.00 MHz and 73.0. The cells --.- and
    // <1.0E-9 put text that is not a plain number in front of the parser.
    for (int i = 1; i <= 300; ++i)
        text += Line("%d,频道%d,%d,Digital,%.2f,8.00,%.1f,--.-,38.5,1.0E-7,<1.0E-9", i, i, i, 50.0 + 8 * i,
                     70.0 + i % 9);
    text +=
        "\r\n[Analog Channel Test]\r\nNo.,Ch,Freq (MHz),Level (dBμV),Audio.Level (dBμV),HUM (LPF),CNR (dB),"
        "C/CTB (dB),C/CSO (dB),DP (°),DG (%),CLDI (ns)\r\n";
    for (int i = 1; i <= 100; ++i)
        text += Line("%d,A%d,%.2f,75.2,65.0,-60,50.5,>60,58,2.5,3.1,12", i, i, 48.25 + 8 * i);
    text +=
        "\r\n[Digital Channel Test]\r\nNo.,SAVE CONS,Ch,Freq (MHz),BW (MHz),STD,Mode,SR (MS/s),Interleaver,"
        "Power (dBμV),Lock Status,SNR (dB),EVM,MER (dB),Pre-BER,Post-BER,Total Time(s),Total Bits,"
        "UnCorr Bits,Corr Bits,QLTY\r\n";
    for (int i = 1; i <= 200; ++i)
        text += Line(
            "%d,否,D%d,%.2f,8,J.83B,256QAM,6.952,I128J1,65.5,锁定,38.2,1.1%%,38.5,1.0E-8,0.0E+00,"
            "60,4171200000,0,12,合格",
            i, i, 474.0 + 8 * i);
    text += "\r\n[Tilt]\r\nNo.,Ch,Freq (MHz),Level/Power (dBμV),TILT (dB),QLTY\r\n";
    for (int i = 1; i <= 50; ++i) text += Line("%d,T%d,%.2f,72.5,1.5,ok", i, i, 50.0 + 16 * i);
    text +=
        "\r\n[Spectrum Setting]\r\nNo.,Item,Value\r\n1,<Center Frequency>,500 MHz\r\n2,<Span>,1000 MHz\r\n"
        "3,<RBW>,300 kHz\r\n4,<VBW>,300 kHz\r\n5,<Reference Level>,100 dBμV\r\n\r\n";
    text += "[Spectrum]\r\nNo.,Freq (MHz),Level (dBμV),QLTY\r\n";
    // Frequencies run from 6.500 to 1014.500 MHz, and levels climb in steps of 0.75 from 40.00 to
    // 67.00 before starting over, every 37 rows.
    for (int i = 1; i <= 673; ++i) text += Line("%d,%.3f,%.2f,ok", i, 5.0 + 1.5 * i, 40.0 + (i % 37) * 0.75);
    text += "\r\n[Constellation]\r\n";
    for (int block = 0; block < 8; ++block) {
        text += "Ch,EIA CH,Type,Freq (MHz),STD,Mode,SR (MS/s)\r\n";
        text += Line("C%d,%d,Digital,%.2f,J.83B,256QAM,6.952", block, block, 474.0 + 8 * block);
        text += "No.,Point x,Point y\r\n";
        // Walks a 16 by 16 grid from -7.5 to 7.5 on both axes: p = 17 gives -6.5,-6.5. The grid
        // repeats after 256 points, so 1000 points cover it almost four times.
        for (int p = 1; p <= 1000; ++p) text += Line("%d,%.3f,%.3f", p, (p % 16) - 7.5, (p / 16 % 16) - 7.5);
    }
    text += "\r\n[CM Downstream]\r\n";
    for (int block = 0; block < 16; ++block) {
        text += "STD CH,EIA CH,Freq (MHz),ID\r\n";
        text += Line("S%d,%d,%.2f,%d", block, block, 474.0 + 8 * block, block + 1);
        text += "No.,Freq (MHz),Mode,Primary,Level (dBμV),MER (dB),SR (MS/s),Pre-BER,Post-BER\r\n";
        text += Line("1,%.2f,256QAM,Yes,62.5,38.2,6.952,1.0E-8,0.0E+00", 474.0 + 8 * block);
    }
    text += "\r\n[Equalizer Taps]\r\n";
    for (int block = 0; block < 4; ++block) {
        text += "STD CH,Freq (MHz),Mode\r\n";
        text += Line("E%d,%.2f,256QAM", block, 474.0 + 8 * block);
        text +=
            "No.,Delay (μs),Distance (m/ft),Attenuation (dB),Freq (MHz),Frequency Response (dB),Group Delay "
            "(ns)\r\n";
        for (int t = 1; t <= 24; ++t)
            text += Line("%d,%.3f,%d,-%d.5,%.2f,0.25,12.5", t, 0.1 * t, 30 * t, 20 + t, 474.0);
    }
    text += "\r\n";
    return text;
}

// mkdtemp writes the unique name into the array, which is why it is not a const literal. The
// directory is removed at once, so the installed program directory is a path that does not exist.
void SilenceLog() {
    char dir[] = "/tmp/zolbench.XXXXXX";
    if (::mkdtemp(dir) != nullptr) ::rmdir(dir);
    platform::Environment environment;
    environment.programDirectory = dir;
    platform::InstallEnvironment(std::move(environment));
}

// Fills the one shared connectionTables on each call, so benchmarks that use it must not run on
// several threads.
void ParseUpload(CsvTextTable& table, const std::string& text) {
    CsvHistoryTables& s = connectionTables;
    bool ok = table.Parse(text) && ParseCsvHistoryHeader(s, table) &&
              ParseCsvContentSection(s, table, s.csvRowCursors);
    // Taken after the content section is parsed and kept in a constant, so each section parser
    // gets the same starting row whatever happens to the cursor in the tables.
    const int start = s.csvRowCursors;
    ok = ok && ParseCsvChannelScan(s, table, start) && ParseCsvAnalogChannelTest(s, table, start) &&
         ParseCsvDigitalChannelTest(s, table, start) && ParseCsvTilt(s, table, start) &&
         ParseCsvSpectrumSetting(s, table, start) && ParseCsvSpectrum(s, table, start) &&
         ParseCsvConstellation(s, table, start) && ParseCsvCmDownstream(s, table, start) &&
         ParseCsvEqualizerTaps(s, table, start);
    // The chain stops at the first parser that fails. Without the abort, such a short run would be
    // reported as a very fast one.
    if (!ok) std::abort();
}

// Times only the splitting into cells, without the section parsers, so the gap to the UTF-8 upload
// benchmark shows their cost. The text is built before the loop and is not timed.
void BM_CsvTextTable(benchmark::State& state) {
    const std::string text = GenerateUpload("V1.0.2.0");
    CsvTextTable table;
    for (auto _ : state) {
        table.Parse(text);
        benchmark::DoNotOptimize(table.GetCell(1, 1));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["upload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CsvTextTable)->Unit(benchmark::kMillisecond);

void BM_CsvUploadUtf8(benchmark::State& state) {
    SilenceLog();
    const std::string text = GenerateUpload("V1.0.2.0");
    CsvTextTable table;
    for (auto _ : state) ParseUpload(table, text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["upload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CsvUploadUtf8)->Unit(benchmark::kMillisecond);

void BM_CsvUploadGbk(benchmark::State& state) {
    SilenceLog();
    std::string text;
    // Converted ahead of the loop, so the conversion is not timed. Chinese characters take two
    // bytes here instead of three, so upload_bytes is smaller than in the UTF-8 run and the rates
    // rest on different sizes.
    if (!platform::Utf8ToGbk(GenerateUpload("V1.0.1.9"), text)) std::abort();
    CsvTextTable table;
    for (auto _ : state) ParseUpload(table, text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["upload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CsvUploadGbk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
