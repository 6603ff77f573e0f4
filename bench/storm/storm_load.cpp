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

namespace {

using bench_load::Clock;

std::string BoxSerial(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "40%06d00000311", i);
    return text;
}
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
        epoll_event e{};
        e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        e.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, p.fd, &e);
        return true;
    };
    std::vector<std::size_t> retry;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!open(i)) retry.push_back(i);
    }
    std::size_t registered = 0;
    double halfSeconds = 0;
    const auto deadline = start + std::chrono::seconds(600);
    std::vector<epoll_event> events(1024);
    while (registered < peers.size() && Clock::now() < deadline) {
        std::vector<std::size_t> again;
        for (std::size_t i : retry) {
            if (!open(i)) again.push_back(i);
        }
        retry.swap(again);
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            Peer& p = peers[i];
            if (p.fd < 0) continue;
            bool fail = (events[k].events & (EPOLLERR | EPOLLHUP)) != 0;
            if (!fail && p.step == 0 && (events[k].events & EPOLLOUT) != 0) {
                epoll_event e{};
                e.events = EPOLLIN | EPOLLRDHUP;
                e.data.u64 = i;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &e);
                fail = !SendLine(p.fd, p.box ? "ZOLI:REG Pelmora,stb," + p.serial + ",STB-1.0"
                                             : std::string("ZOLInstrument:CLASs 310,Cable analyzer,slm"));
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
                        if (++registered == (peers.size() + 1) / 2)
                            halfSeconds = std::chrono::duration<double>(Clock::now() - start).count();
                    } else {
                        p.step = 2;
                        fail = !SendLine(p.fd, "ZOLInstrument:REGister Pelmora,slm," + p.serial + ",V1.2");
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
        "{\"boxes\":%d,\"kt310s\":%d,\"registered\":%zu,\"failed_attempts\":%ld,\"seconds\":%.2f,"
        "\"half_seconds\":%.2f}\n",
        boxes, kt310s, registered, failures, seconds, halfSeconds);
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

int Floor(const char* envPath, const char* statementsPath, int boxes, int kt310s) {
    const auto env = bench_load::ReadEnv(envPath);
    std::map<std::string, MYSQL*> links;
    auto link = [&](const std::string& database) -> MYSQL* {
        auto it = links.find(database);
        if (it != links.end()) return it->second;
        MYSQL* c = mysql_init(nullptr);
        if (mysql_real_connect(c, env.at("ZOL_MARIADB_HOST").c_str(), env.at("ZOL_MARIADB_USER").c_str(),
                               env.at("ZOL_MARIADB_PASSWORD").c_str(),
                               database.empty() ? nullptr : database.c_str(),
                               static_cast<unsigned>(std::atoi(env.at("ZOL_MARIADB_PORT").c_str())), nullptr,
                               CLIENT_MULTI_RESULTS) == nullptr) {
            std::fprintf(stderr, "floor: %s\n", mysql_error(c));
            std::exit(1);
        }
        mysql_set_character_set(c, "utf8");
        links[database] = c;
        return c;
    };
    std::vector<Statement> box, kt310;
    std::ifstream in(statementsPath);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        const std::size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (tab2 == std::string::npos) continue;
        Statement s{line.substr(tab + 1, tab2 - tab - 1), line.substr(tab2 + 1)};
        link(s.database);
        (line.compare(0, tab, "stb") == 0 ? box : kt310).push_back(s);
    }
    long errors = 0;
    auto run = [&](const std::vector<Statement>& statements, const std::string& serial,
                   const std::string& name) {
        for (const Statement& s : statements) {
            MYSQL* c = links[s.database];
            const std::string sql = Replaced(s.sql, serial, name);
            if (mysql_real_query(c, sql.data(), sql.size()) != 0) {
                ++errors;
                continue;
            }
            do {
                if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
            } while (mysql_next_result(c) == 0);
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
    for (auto& [name, c] : links) mysql_close(c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "devices" && (argc == 6 || argc == 7))
        return Devices(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                       argc == 7 ? std::atoi(argv[6]) : 0);
    if (mode == "floor" && argc == 6) return Floor(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr,
                 "usage: storm_load devices KT310PORT STBPORT BOXES KT310S [ADDRESSES]\n"
                 "       storm_load floor ENV STATEMENTS BOXES KT310S\n");
    return 2;
}
