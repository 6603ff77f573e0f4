// KT310 CSV history uploads per second, two ways, with the same concurrency:
//
//   uploads_load devices PORT SECONDS CLIENTS ROWS
//       CLIENTS fake KT310 analyzers on 127.0.0.1:PORT (the service's PortKT310). Each one signs
//       in as user<i>, then for SECONDS announces an upload for work order 1, project 1 and sends
//       a CSV history file with every section (ROWS rows in each of the large ones), each with a
//       test time of its own, and reads its answer ("#111").
//   uploads_load once PORT ROWS
//       one analyzer signs in as user0, prints "ready", waits for a line on stdin, uploads once
//       and prints the number of rows the upload stores.
//   uploads_load direct ENV SECONDS CLIENTS FILE
//       the statements of FILE (what the service sent for one upload) from CLIENTS threads.
//
// Each run prints one JSON line: uploads, failures, seconds, the rate and the latency of one
// upload (p50, p99 in ms).
#include <cstdio>
#include <iostream>
#include <string>

#include "../load_support.h"

namespace {

using namespace bench_load;

// Channels C0 to C99 are the project's; every channel row names one of them.
std::string Channel(int r) { return "C" + std::to_string(r % 100); }

// One CSV file (UTF-8) with every stored section; `stamp` makes its test time its own. `rows`
// receives the number of table rows it stores.
std::string CsvFile(int large, long stamp, long& rows) {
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
    line("Date," + std::string(date));
    line("Time," + std::string(time));
    line("Sync,No");
    line("Level Unit,dBmV");
    line("");
    line("[Content]");
    for (const char* s :
         {"Channel Scan", "Channel Scan Result", "Analog Channel Test", "Digital Channel Test", "Tilt",
          "Spectrum Setting", "Spectrum", "Constellation", "CM Information", "CM Downstream", "CM Upstream",
          "CM Configure File", "Equalizer Taps"})
        line(s);
    line("");
    rows = 1;  // the head
    line("[Channel Scan]");
    line("No.,Ch,Level/Power (dBmV),Audio.Level (dBmV)");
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
    for (const char* s : {"<Center Frequency>,1.001 MHz", "<Span>,100 MHz", "<Reference Level>,100 dBmV",
                          "<Scale>,10 dB", "<RBW>,3 kHz", "<VBW>,30 kHz", "<Detector>,RMS",
                          "<Sweep Time>,20 ms", "<Sweep Mode>,SWP", "<AMP>,OFF", "<ATT>,AUTO"})
        line(std::to_string(k++) + "," + s);
    line("");
    line("[Spectrum]");
    line("No.,Freq (MHz),Level (dBmV),QLTY");
    for (int r = 0; r < 673; ++r)
        line(std::to_string(r + 1) + "," + std::to_string(5 + r) + ".000,10.5,PASS");
    rows += 1;
    line("");
    line("[Constellation]");
    for (int b = 0; b < 2; ++b) {
        line("Ch,Mode");
        line(Channel(b) + ",256QAM");
        line("No.,Point x,Point y");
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
    rows += 2 * (large / 4) + 1;  // and the history row
    line("");
    return t;
}

std::string Block(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    return "#" + std::to_string(length.size()) + length + payload + "\r\n";
}

bool UploadOnce(Device& d, int i, int large, long stamp, long& rows) {
    std::string answer;
    return d.Confirmed("ZOLInstrument:PUSH:MEASurement user" + std::to_string(i) + ",1,1") &&
           d.WriteBytes(Block(CsvFile(large, stamp, rows))) && d.Read(6, answer) && answer == "#111\r\n";
}

int Devices(int argc, char** argv) {
    if (argc < 6) return 2;
    const int port = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const int clients = std::atoi(argv[4]);
    const int large = std::atoi(argv[5]);
    struct State {
        Device d;
        int i = 0;
        long next = 0;
    };
    double elapsed = 0;
    long rows = 0;
    const Result r = Run(
        clients, seconds,
        [&](int c) -> void* {
            auto* s = new State;
            s->i = c;
            s->next = 1000000L * (c + 1);
            if (SignIn(s->d, port, c)) return s;
            delete s;
            return nullptr;
        },
        [&](void* p) {
            auto* s = static_cast<State*>(p);
            long stored = 0;
            const bool ok = UploadOnce(s->d, s->i, large, s->next++, stored);
            return ok;
        },
        [](void* p) { delete static_cast<State*>(p); }, elapsed);
    CsvFile(large, 0, rows);
    Print("service", "uploads", r, elapsed);
    std::fprintf(stderr, "rows per upload: %ld\n", rows);
    return r.failed == 0 ? 0 : 1;
}

int Once(int argc, char** argv) {
    if (argc < 4) return 2;
    Device d;
    if (!SignIn(d, std::atoi(argv[2]), 0)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
    long rows = 0;
    if (!UploadOnce(d, 0, std::atoi(argv[3]), 1, rows)) return 1;
    std::printf("%ld\n", rows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "devices") return Devices(argc, argv);
    if (mode == "once") return Once(argc, argv);
    if (mode == "direct") return DirectReplay(argc, argv, "uploads");
    std::fprintf(stderr, "usage: uploads_load devices|once|direct ...\n");
    return 2;
}
