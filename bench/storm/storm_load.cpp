// The reconnect storm after a restart of the service, and its floor:
//
//   storm_load devices KT310PORT STBPORT BOXES KT310S [ADDRESSES]
//       every set-top box (serials 40xxxxxx00000311) and KT310 (50xxxxxx00000310) connects at
//       once, from 127.0.0.1, or with ADDRESSES the boxes spread over that many source addresses
//       (127.0.0.2 and up, box i from the i-th modulo ADDRESSES) as a real network's are; a box registers
//       ("ZOLI:REG Pelmora,stb,SERIAL,STB-1.0"), a KT310 classifies itself and registers; each waits for
//       "#111" and stays connected. A device that is closed or refused connects again at once, as devices do.
//       Prints one JSON line: the devices registered, the attempts that failed, and the seconds from the
//       first connect until every one was registered (with the time at which half were). All connections stay
//       open until the line is printed.
//   storm_load floor ENV STATEMENTS BOXES KT310S
//       the statements the service sent for one box and one KT310 (STATEMENTS: lines
//       "stb\tDATABASE\tSQL" or "kt310\tDATABASE\tSQL", with {SERIAL} and {NAME} where the
//       device's serial number and name stand), sent for every device one after another, each on
//       a connection to its database as the service has one per database, every result read
//       whole. Prints the seconds.
//   storm_load floor-rows ENV STATEMENTS BOXES KT310S BATCH
//       the multi-row floor: the boxes' registrations as statements for many, BATCH devices a
//       transaction, the KT310s' captured statements in series among them. Prints the seconds.
//   storm_load lone STBPORT COUNT
//       one box's registration sent again COUNT times to an idle service, each after the answer
//       before: the answer times' p50 and p99.
// With STORM_HOLD set, `devices` keeps its connections after its line until its input ends.
// `devices` opens no connection while the machine's free process ids or memory are short (a
// service with a thread per connection takes a process id for each): it waits for them.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "../fleet.h"
#include "../load_support.h"
#include "../loopback_socket.h"

namespace {

using bench_load::BoxSerial;
using bench_load::Clock;

std::string Kt310Serial(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "50%06d00000310", i);
    return text;
}
std::string NameOf(const std::string& word, const std::string& serial) {
    return word + "-" + serial.substr(2, 6) + serial.substr(12, 4);
}

struct Peer {
    bool box = true;
    std::string serial;
    int fd = -1;
    int step = 0;  // 0 connecting, 1 first answer awaited, 2 second answer awaited, 3 registered
    std::string got;
    Clock::time_point sent{};  // when its registration went out
};

int OpenNonBlocking(int port, std::uint32_t source) {
    if (source != 0) return fleet::OpenFrom(source, static_cast<std::uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendLine(int fd, const std::string& line) {
    const std::string bytes = line + "\r\n";
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

int Devices(int kt310Port, int stbPort, int boxes, int kt310s, int addresses) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<Peer> peers;
    for (int i = 0; i < boxes; ++i) peers.push_back(Peer{true, BoxSerial(i), -1, 0, {}});
    for (int i = 0; i < kt310s; ++i) peers.push_back(Peer{false, Kt310Serial(i), -1, 0, {}});
    const std::vector<std::uint32_t> sources =
        addresses > 0 ? fleet::Sources(fleet::kBoxSources, addresses) : std::vector<std::uint32_t>{0};
    fleet::Guard guard;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    long failures = 0;
    auto open = [&](std::size_t i) {
        Peer& p = peers[i];
        if (guard.Check() != nullptr) return false;
        p.fd = OpenNonBlocking(p.box ? stbPort : kt310Port, p.box ? sources[i % sources.size()] : 0);
        p.step = 0;
        p.got.clear();
        if (p.fd < 0) return false;
        fleet::WatchConnect(epoll, p.fd, i);
        return true;
    };
    std::vector<std::size_t> retry;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!open(i)) retry.push_back(i);
    }
    std::size_t registered = 0;
    double halfSeconds = 0;
    // From a registration's send to its "#111", for every registration answered.
    std::vector<double> waits;
    const auto deadline = start + std::chrono::seconds(600);
    std::vector<epoll_event> events(1024);
    while (registered < peers.size() && Clock::now() < deadline) {
        fleet::OpenAgain(retry, open);
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            Peer& p = peers[i];
            if (p.fd < 0) continue;
            bool fail = (events[k].events & (EPOLLERR | EPOLLHUP)) != 0;
            if (!fail && p.step == 0 && (events[k].events & EPOLLOUT) != 0) {
                fleet::WatchAnswers(epoll, p.fd, i);
                fail = !SendLine(p.fd, p.box ? "ZOLI:REG Pelmora,stb," + p.serial + ",STB-1.0"
                                             : std::string("ZOLInstrument:CLASs 310,Cable analyzer,slm"));
                p.sent = Clock::now();
                p.step = 1;
            }
            if (!fail && (events[k].events & (EPOLLIN | EPOLLRDHUP)) != 0) {
                char buffer[64];
                const ssize_t got = ::recv(p.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    fail = got == 0 || errno != EAGAIN;
                } else {
                    p.got.append(buffer, static_cast<std::size_t>(got));
                }
                while (!fail && p.got.size() >= 6) {
                    const std::string answer = p.got.substr(0, 6);
                    p.got.erase(0, 6);
                    if (answer != "#111\r\n") {
                        fail = true;
                    } else if (p.box || p.step == 2) {
                        p.step = 3;
                        waits.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - p.sent).count());
                        if (++registered == (peers.size() + 1) / 2)
                            halfSeconds = std::chrono::duration<double>(Clock::now() - start).count();
                    } else {
                        p.step = 2;
                        fail = !SendLine(p.fd, "ZOLInstrument:REGister Pelmora,slm," + p.serial + ",V1.2");
                        p.sent = Clock::now();
                    }
                }
            }
            if (fail) {
                ++failures;
                if (p.step == 3) --registered;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, p.fd, nullptr);
                ::close(p.fd);
                p.fd = -1;
                retry.push_back(i);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "{\"boxes\":%d,\"kt310s\":%d,\"registered\":%zu,\"failed_attempts\":%ld,\"seconds\":%.3f,"
        "\"half_seconds\":%.3f,\"wait_p50_ms\":%.2f,\"wait_p99_ms\":%.2f,\"wait_max_ms\":%.2f}\n",
        boxes, kt310s, registered, failures, seconds, halfSeconds, fleet::Percentile(waits, 0.5),
        fleet::Percentile(waits, 0.99), waits.empty() ? -1.0 : *std::max_element(waits.begin(), waits.end()));
    std::fflush(stdout);
    if (std::getenv("STORM_HOLD") != nullptr) {
        char byte = 0;
        while (::read(0, &byte, 1) > 0) {
        }
    }
    for (Peer& p : peers) {
        if (p.fd >= 0) ::close(p.fd);
    }
    ::close(epoll);
    return registered == peers.size() ? 0 : 1;
}

std::string Replaced(std::string text, const std::string& serial, const std::string& name) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{SERIAL}", serial}, {"{NAME}", name}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

struct Statement {
    std::string database;
    std::string sql;
};

// One connection per database, as the service keeps them, made when first asked for.
class Links {
public:
    explicit Links(const char* envPath) : env_(bench_load::ReadEnv(envPath)) {}
    ~Links() {
        for (auto& [name, c] : links_) mysql_close(c);
    }
    MYSQL* To(const std::string& database) {
        MYSQL*& c = links_[database];
        if (c == nullptr && (c = bench_load::ConnectDirect(env_, database)) == nullptr) std::exit(1);
        return c;
    }

private:
    std::map<std::string, std::string> env_;
    std::map<std::string, MYSQL*> links_;
};

// The captured statements of one box and of one KT310 ("stb\tDATABASE\tSQL", "kt310\t...").
void ReadStatements(const char* path, std::vector<Statement>& box, std::vector<Statement>& kt310) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        const std::size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab2 == std::string::npos) continue;
        (line.compare(0, tab, "stb") == 0 ? box : kt310)
            .push_back({line.substr(tab + 1, tab2 - tab - 1), line.substr(tab2 + 1)});
    }
}

int Floor(const char* envPath, const char* statementsPath, int boxes, int kt310s) {
    Links links(envPath);
    std::vector<Statement> box, kt310;
    ReadStatements(statementsPath, box, kt310);
    for (const auto* list : {&box, &kt310}) {
        for (const Statement& s : *list) links.To(s.database);
    }
    long errors = 0;
    auto run = [&](const std::vector<Statement>& statements, const std::string& serial,
                   const std::string& name) {
        for (const Statement& s : statements) {
            if (!bench_load::QueryAll(links.To(s.database), Replaced(s.sql, serial, name))) ++errors;
        }
    };
    const auto start = Clock::now();
    for (int i = 0; i < boxes; ++i) run(box, BoxSerial(i), NameOf("stb", BoxSerial(i)));
    for (int i = 0; i < kt310s; ++i) run(kt310, Kt310Serial(i), NameOf("slm", Kt310Serial(i)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "{\"boxes\":%d,\"kt310s\":%d,\"statements_per_box\":%zu,\"statements_per_kt310\":%zu,"
        "\"errors\":%ld,\"seconds\":%.2f}\n",
        boxes, kt310s, box.size(), kt310.size(), errors, seconds);
    return 0;
}

// The multi-row floor: the boxes' registrations after a restart as statements for many, BATCH
// devices a transaction (the box's captured statements that read no row of it, the table and
// card-type checks, once a transaction; one read of the transaction's rows; one update of those
// that come online; one COMMIT), the KT310s' captured statements in series inside the
// transactions, one connection per database.
int FloorRows(const char* envPath, const char* statementsPath, int boxes, int kt310s, int batch) {
    Links links(envPath);
    std::vector<Statement> box, kt310;
    ReadStatements(statementsPath, box, kt310);
    std::vector<Statement> checks;
    for (const Statement& s : box) {
        if (s.sql.find("{SERIAL}") == std::string::npos) checks.push_back(s);
    }
    MYSQL* zol = links.To("zol");
    long errors = 0;
    long statements = 0;
    const auto run = [&](MYSQL* c, const std::string& sql,
                         std::vector<std::vector<std::string>>* rows = nullptr) {
        ++statements;
        if (!bench_load::QueryAll(c, sql, rows)) ++errors;
    };
    const int devices = boxes + kt310s;
    const auto start = Clock::now();
    for (int first = 0; first < devices; first += batch) {
        const int last = std::min(devices, first + batch);
        run(zol, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
        run(zol, "START TRANSACTION");
        for (const Statement& s : checks) run(links.To(s.database), s.sql);
        std::string in;
        for (int i = first; i < last && i < boxes; ++i)
            in += std::string(in.empty() ? "'" : ",'") + BoxSerial(i) + "'";
        if (!in.empty()) {
            std::vector<std::vector<std::string>> rows;
            run(zol,
                "select distinctrow `id`,`status`,`sz_ip`,`sz_ver_software`,`sz_sn` from dev_list where "
                "`sz_sn` in (" +
                    in + ")",
                &rows);
            std::string online;
            for (const auto& row : rows) {
                if (row[1] == "0") online += std::string(online.empty() ? "'" : ",'") + row[4] + "'";
            }
            if (!online.empty())
                run(zol, "update dev_list set `status`='1' where `sz_sn` in (" + online + ")");
        }
        for (int i = std::max(first, boxes); i < last; ++i) {
            for (const Statement& st : kt310)
                run(links.To(st.database),
                    Replaced(st.sql, Kt310Serial(i - boxes), NameOf("slm", Kt310Serial(i - boxes))));
        }
        run(zol, "COMMIT");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "{\"boxes\":%d,\"kt310s\":%d,\"batch\":%d,\"statements\":%ld,\"errors\":%ld,\"seconds\":%.3f}\n",
        boxes, kt310s, batch, statements, errors, seconds);
    return 0;
}

// A lone request to an idle service, again and again: one box registered, then its registration
// sent again COUNT times, each after the answer before; the answer times in milliseconds.
int Lone(int stbPort, int count) {
    const int fd = bench::ConnectLoopback(static_cast<std::uint16_t>(stbPort));
    if (fd < 0) return 1;
    const std::string line = "ZOLI:REG Pelmora,stb," + BoxSerial(0) + ",STB-1.0";
    std::vector<double> times;
    for (int i = 0; i <= count; ++i) {
        const auto sent = Clock::now();
        if (!SendLine(fd, line)) return 1;
        std::string got;
        while (got.size() < 6) {
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return 1;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (got != "#111\r\n") return 1;
        // The first makes the row and warms the connections: not counted.
        if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    ::close(fd);
    std::printf("{\"requests\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}\n", times.size(),
                fleet::Percentile(times, 0.5), fleet::Percentile(times, 0.99),
                *std::max_element(times.begin(), times.end()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "devices" && (argc == 6 || argc == 7))
        return Devices(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                       argc == 7 ? std::atoi(argv[6]) : 0);
    if (mode == "floor" && argc == 6) return Floor(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "floor-rows" && argc == 7)
        return FloorRows(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    if (mode == "lone" && argc == 4) return Lone(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: storm_load devices KT310PORT STBPORT BOXES KT310S [ADDRESSES]\n"
                 "       storm_load floor ENV STATEMENTS BOXES KT310S\n"
                 "       storm_load floor-rows ENV STATEMENTS BOXES KT310S BATCH\n"
                 "       storm_load lone STBPORT COUNT\n");
    return 2;
}
