// A KT310 CSV history file with every section the service stores, for the load generators that
// upload one (bench/uploads, bench/soak).
#pragma once

#include <cstdio>
#include <string>

namespace bench_load {

// Channels C0 to C99 are the project's; every channel row names one of them.
inline std::string Channel(int r) { return std::string(1, 'C').append(std::to_string(r % 100)); }

// One CSV file (UTF-8) with every stored section; `stamp` makes its test time its own. `rows`
// receives the number of table rows it stores.
inline std::string CsvFile(int large, long stamp, long& rows) {
    // The year comes from blocks of 31 days, while month and day both come from the same day
    // count, stamp / 86400. Month and day together repeat only after 84 days, so no date recurs
    // within the first 2790 days. Days stop at 28, which keeps the date valid in February too. For
    // example, stamp 90061 is day 1 and gives 2000/2/2, 01:01:01. A negative stamp would give
    // negative fields, since % keeps the sign.
    char date[32];
    char time[32];
    std::snprintf(date, sizeof date, "%04ld/%ld/%ld", 2000 + stamp / 2678400 % 90, stamp / 86400 % 12 + 1,
                  stamp / 3600 / 24 % 28 + 1);
    std::snprintf(time, sizeof time, "%02ld:%02ld:%02ld", stamp / 3600 % 24, stamp / 60 % 60, stamp % 60);
    std::string t;
    auto line = [&](const std::string& l) { t += l + "\r\n"; };
    line("<Version>,V1.0.2.0");
    line("Machine Type,KT3100");
    line("Serial Num,KT3100000001");
    line("Calibration Time,2023/4/5");
    // Date and time are the only lines that depend on `stamp`; two calls with equal `large` and
    // `stamp` return identical text.
    line("Date," + std::string(date));
    line("Time," + std::string(time));
    line("Sync,No");
    line("Level Unit,dBmV");
    line("");
    line("[Content]");
    // These names match the bracketed headings below in spelling and order, so a section added or
    // renamed there needs the same change here.
    for (const char* s :
         {"Channel Scan", "Channel Scan Result", "Analog Channel Test", "Digital Channel Test", "Tilt",
          "Spectrum Setting", "Spectrum", "Constellation", "CM Information", "CM Downstream", "CM Upstream",
          "CM Configure File", "Equalizer Taps"})
        line(s);
    line("");
    // Overwrites whatever the caller had in `rows`; the sections below add to it. With `large` =
    // 100 the total is 569: 19 fixed rows, 400 from the four full-size tables, 100 constellation
    // points and 50 for the taps.
    rows = 1;  // the head
    line("[Channel Scan]");
    line("No.,Ch,Level/Power (dBmV),Audio.Level (dBmV)");
    // Channel names wrap after 100 rows, so row 101 names C0 again.
    for (int r = 0; r < large; ++r) line(std::to_string(r + 1) + "," + Channel(r) + ",10.5,<-3.0");
    rows += large;
    line("");
    line("[Channel Scan Result]");
    line("Item,Result,QLTY");
    line("Level,45.2 dBmV,PASS");
    rows += 1;
    line("");
    line("[Analog Channel Test]");
    line("No.,Ch,HUM (LPF),CNR (dB),DP (°),DG (%)");
    for (int r = 0; r < large; ++r) line(std::to_string(r + 1) + "," + Channel(r) + ",1.5%,45.5,2.5,>3.1");
    rows += large;
    line("");
    line("[Digital Channel Test]");
    line("No.,Ch,Power (dBmV),Lock Status,MER (dB),Pre-BER,QLTY");
    for (int r = 0; r < large; ++r)
        line(std::to_string(r + 1) + "," + Channel(r) + ",5.5,Locked,38.2,<1E-9,PASS");
    rows += large;
    line("");
    line("[Tilt]");
    line("No.,Ch,Level/Power (dBmV),TILT (dB),QLTY");
    for (int r = 0; r < large; ++r) line(std::to_string(r + 1) + "," + Channel(r) + ",20.0,1.5,PASS");
    rows += large + 1;
    line("");
    line("[Spectrum Setting]");
    line("No.,Item,Value");
    int k = 1;
    // Each string already holds item and value, so the prefixed number completes the three
    // columns. These lines add nothing to `rows` here.
    for (const char* s : {"<Center Frequency>,1.001 MHz", "<Span>,100 MHz", "<Reference Level>,100 dBmV",
                          "<Scale>,10 dB", "<RBW>,3 kHz", "<VBW>,30 kHz", "<Detector>,RMS",
                          "<Sweep Time>,20 ms", "<Sweep Mode>,SWP", "<AMP>,OFF", "<ATT>,AUTO"})
        line(std::to_string(k++) + "," + s);
    line("");
    line("[Spectrum]");
    line("No.,Freq (MHz),Level (dBmV),QLTY");
    // 673 points in 1 MHz steps from 5 to 677 MHz, whatever `large` is; the whole trace counts as
    // one row.
    for (int r = 0; r < 673; ++r)
        line(std::to_string(r + 1) + "," + std::to_string(5 + r) + ".000,10.5,PASS");
    rows += 1;
    line("");
    line("[Constellation]");
    for (int b = 0; b < 2; ++b) {
        line("Ch,Mode");
        line(Channel(b) + ",256QAM");
        line("No.,Point x,Point y");
        // Integer division drops the odd point: `large` = 5 writes 2 points for each of the two
        // channels.
        for (int r = 0; r < large / 2; ++r) line(std::to_string(r + 1) + ",0.5,-0.5");
        rows += large / 2;
    }
    line("");
    line("[CM Information]");
    line("No.,STD CH,CM MAC,CM State");
    line("1,C1,00:11:22:33:44:55,Online");
    rows += 1;
    line("");
    line("[CM Downstream]");
    line("STD CH,ID");
    line("C1,1");
    line("No.,Freq (MHz),Level (dBmV),Pre-BER");
    for (int r = 0; r < 8; ++r) line(std::to_string(r + 1) + ",474.00,5.5,<1E-9");
    rows += 8;
    line("");
    line("[CM Upstream]");
    line("STD CH,ID");
    line("C1,1");
    line("ID,BW (MHz),Level (dBmV)");
    for (int r = 0; r < 4; ++r) line(std::to_string(r + 1) + ",6.4,40.0");
    rows += 4;
    line("");
    line("[CM Configure File]");
    line("STD CH,EIA CH,Freq (MHz),ID");
    line("C1,1,474.00,1");
    line("config line");
    rows += 1;
    line("");
    line("[Equalizer Taps]");
    line("STD CH,Freq (MHz)");
    line("C1,474.00");
    line(
        "No.,Delay (μs),Distance (m/ft),Attenuation (dB),Freq (MHz),Frequency Response (dB),Group Delay "
        "(ns)");
    for (int r = 0; r < large / 4; ++r) line(std::to_string(r + 1) + ",0.1,30,-20.5,474.1,0.5,12");
    // Each tap line counts twice: `large` = 10 writes 2 lines and adds 5. Below 4 no tap line is
    // written, yet 1 is still added.
    rows += 2 * (large / 4) + 1;  // and the history row
    line("");
    return t;
}

}  // namespace bench_load
