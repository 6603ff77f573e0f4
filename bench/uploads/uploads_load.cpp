// History uploads per second, two ways, with the same concurrency. KIND is csv (KT310 CSV
// history files), rx9 (RX9 BIN histories) or ccmts (C-CMTS record lists):
//
//   uploads_load devices KIND PORT SECONDS CLIENTS SIZE
//       CLIENTS fake instruments on 127.0.0.1:PORT (the service's PortKT310). Each one signs in as
//       user<i>, then for SECONDS announces an upload and sends it, each with a test time of its
//       own: csv for work order 1, project 1, a file with every section (SIZE rows in each of the
//       large ones), answered "#111"; rx9 for site work order 1, project 1, SIZE records (every
//       fifth a power-meter record, the others sweeps), answered "#111"; ccmts SIZE records,
//       answered only on failure, so a user check after each list shows it stored (sent 2 ms
//       after the list has left, as bytes that arrive with a block are dropped).
//   uploads_load once KIND PORT SIZE
//       one instrument signs in as user0, prints "ready", waits for a line on stdin, uploads once
//       and prints the number of rows (csv) or records (rx9, ccmts) the upload stores.
//   uploads_load direct ENV SECONDS CLIENTS FILE
//       the statements of FILE (what the service sent for one upload) from CLIENTS threads.
//
// Each run prints one JSON line: uploads, failures, seconds, the rate and the latency of one
// upload (p50, p99 in ms).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "../../testing/support/history_upload_bytes.h"
#include "../csv_history_file.h"
#include "../load_support.h"

namespace {

using namespace bench_load;

std::string Block(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    return std::string(1, '#')
        .append(std::to_string(length.size()))
        .append(length)
        .append(payload)
        .append("\r\n");
}

enum class Kind { kCsv, kRx9, kCcmts };

bool KindOf(const std::string& name, Kind& kind) {
    if (name == "csv")
        kind = Kind::kCsv;
    else if (name == "rx9")
        kind = Kind::kRx9;
    else if (name == "ccmts")
        kind = Kind::kCcmts;
    else
        return false;
    return true;
}

// An RX9 BIN history of `records` records whose test time is `stamp` seconds into its years.
std::string Rx9File(int records, long stamp) {
    testing_support::Rx9UploadContent u;
    const std::int32_t t[7] = {static_cast<std::int32_t>(2000 + stamp / 29030400 % 90),
                               static_cast<std::int32_t>(stamp / 2419200 % 12 + 1),
                               static_cast<std::int32_t>(stamp / 86400 % 28 + 1),
                               static_cast<std::int32_t>(stamp / 3600 % 24),
                               static_cast<std::int32_t>(stamp / 60 % 60),
                               static_cast<std::int32_t>(stamp % 60),
                               0};
    std::copy(std::begin(t), std::end(t), std::begin(u.dateTime));
    for (int r = 0; r < records; ++r) {
        testing_support::Rx9Record record;
        if (r % 5 == 4) {
            record.sweep = false;
            record.p = {.mode = 1, .value = -7.25};
        } else {
            record.s.pointCode = static_cast<std::uint8_t>(r % 3);
            record.s.fails = {{7, -100}, {9, -90}};
            record.s.waveBase = static_cast<float>(r);
        }
        u.records.push_back(record);
    }
    return testing_support::Rx9Upload(u);
}

std::string CcmtsFile(int records) {
    std::vector<testing_support::CcmtsSpec> list;
    for (int r = 0; r < records; ++r) {
        if (r % 4 == 3) {
            list.push_back({.type = 1, .freq = 30000000, .bw = 6400000, .qam = 64, .level = 101.5f});
        } else {
            list.push_back({.type = 0,
                            .freq = 474000000 + 8000000 * (r % 40),
                            .qam = 256,
                            .sr = 6875,
                            .level = 62.5f,
                            .mer = 38.0f,
                            .preBer = 1e-7});
        }
    }
    return testing_support::CcmtsUpload(list);
}

bool SignInAs(Kind kind, Device& d, int port, int i) {
    if (kind != Kind::kRx9) return SignIn(d, port, i);
    char serial[32];
    std::snprintf(serial, sizeof serial, "21%06d00000311", i);
    return d.Connect(port) && d.Confirmed("ZOLInstrument:CLASs 311,RX9,site") &&
           d.Confirmed(std::string("ZOLInstrument:REGister Pelmora,site,") + serial + ",V1.2") &&
           d.Confirmed("ZOLInstrument:SYNC:USER user" + std::to_string(i) + ",pw");
}

// One upload of `size`; `stored` receives what it stores (rows of a CSV, records of the others).
bool UploadOnce(Kind kind, Device& d, int i, int size, long stamp, long& stored) {
    const std::string user = "user" + std::to_string(i);
    std::string answer;
    switch (kind) {
        case Kind::kCsv:
            return d.Confirmed("ZOLInstrument:PUSH:MEASurement " + user + ",1,1") &&
                   d.WriteBytes(Block(CsvFile(size, stamp, stored))) && d.Read(6, answer) &&
                   answer == "#111\r\n";
        case Kind::kRx9:
            stored = size;
            return d.Confirmed("ZOLInstrument:PUSH:SITE " + user + ",1,1") &&
                   d.WriteBytes(Block(Rx9File(size, stamp))) && d.Read(6, answer) && answer == "#111\r\n";
        default:
            // A stored list is not answered: the answer to the next command follows its storing.
            // Bytes that reach the service in the receive of the block are dropped with it, so the
            // command waits until the block has left and 2 ms more.
            stored = size;
            if (!d.Confirmed("ZOLInstrument:PUSH:CCMTs") || !d.WriteBytes(Block(CcmtsFile(size))) ||
                !d.WaitSent())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return d.Confirmed("ZOLInstrument:SYNC:USER " + user + ",pw");
    }
}

int Devices(int argc, char** argv) {
    Kind kind;
    if (argc < 7 || !KindOf(argv[2], kind)) return 2;
    const int port = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const int clients = std::atoi(argv[5]);
    const int size = std::atoi(argv[6]);
    struct State {
        Device d;
        int i = 0;
        long next = 0;
    };
    double elapsed = 0;
    long stored = 0;
    const Result r = Run(
        clients, seconds,
        [&](int c) -> void* {
            auto* s = new State;
            s->i = c;
            s->next = 1000000L * (c + 1);
            if (SignInAs(kind, s->d, port, c)) return s;
            delete s;
            return nullptr;
        },
        [&](void* p) {
            auto* s = static_cast<State*>(p);
            long n = 0;
            return UploadOnce(kind, s->d, s->i, size, s->next++, n);
        },
        [](void* p) { delete static_cast<State*>(p); }, elapsed);
    if (kind == Kind::kCsv) {
        CsvFile(size, 0, stored);
    } else {
        stored = size;
    }
    Print("service", "uploads", r, elapsed);
    std::fprintf(stderr, "stored per upload: %ld\n", stored);
    return r.failed == 0 ? 0 : 1;
}

int Once(int argc, char** argv) {
    Kind kind;
    if (argc < 5 || !KindOf(argv[2], kind)) return 2;
    Device d;
    if (!SignInAs(kind, d, std::atoi(argv[3]), 0)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
    long stored = 0;
    // Each probe has a test time of its own, so that no probe is a duplicate of another.
    const int size = std::atoi(argv[4]);
    if (!UploadOnce(kind, d, 0, size, 1 + size, stored)) return 1;
    std::printf("%ld\n", stored);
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
