// Registrations per second, two ways, with the same concurrency and the same serial numbers:
//
//   registration_load devices PORT SECONDS [CLIENTS [FIRST]]
//       CLIENTS fake KT310 analyzers on 127.0.0.1:PORT (the service's PortKT310). Each one
//       connects, classifies itself, registers a serial number, waits for "#111" to both and
//       disconnects, over and over. First with new serial numbers for SECONDS, then for SECONDS
//       again with the serial numbers just registered, whose rows the service then finds.
//   registration_load direct ENV SECONDS [CLIENTS [FIRST]]
//       CLIENTS threads with one MariaDB connection each (libmariadb) send the statements the
//       service sends for one such device, in the same two phases, the tables named with their
//       database. ENV is the env file that testing/mariadb writes (host, port, account).
//   registration_load serial ENV SECONDS [FIRST]
//       one thread sends the same statements on four connections, each statement on the one the
//       service sends it on and with the service's text, in the same two phases.
//   registration_load once PORT SERIAL
//       one device registers SERIAL once through the service; exit 0 on "#111" to both commands.
//   registration_load profile ENV COUNT
//       the four connections send the statements of COUNT new devices and then of the same
//       devices again; prints the mean time of each statement, slowest first.
//   registration_load statements SERIAL [found]
//       prints the statements the serial client sends for one device, each after the name of
//       its connection and a tab.
// Every connection is opened as the service opens its own.
//
// Each phase prints one JSON line: the phase, completed registrations, failures, seconds, the
// rate and the latency of one registration (p50, p99 in ms). FIRST is the first serial counter:
// the two clients take different ranges so that neither finds the other's rows.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_socket.h"

namespace {

using bench::ConnectLoopback;
using bench::SendAll;

using Clock = std::chrono::steady_clock;

// The card type the serial numbers carry (their characters 9 to 16) and the classification that
// names it; the run script puts the row into kt090.card_type.
constexpr const char* kCardTypeDigits = "00000310";
constexpr const char* kCardTypeId = "310";
constexpr const char* kClassName = "Cable analyzer";
constexpr const char* kClassFunction = "slm";
constexpr const char* kCompany = "Pelmora";
constexpr const char* kVersion = "V1.2";
constexpr const char* kPeerIp = "127.0.0.1";

// "10", six digits of the counter, the card type: distinct counters give distinct serial numbers
// and distinct device names (the name carries characters 3 to 8).
std::string Serial(int counter) {
    char text[32];
    std::snprintf(text, sizeof text, "10%06d%s", counter % 1000000, kCardTypeDigits);
    return text;
}

// The device name the service derives: the type word, "-", characters 3 to 8 and 13 to 16.
std::string DeviceName(const std::string& serial) {
    return std::string(kClassFunction) + "-" + serial.substr(2, 6) + serial.substr(12, 4);
}

// One phase: `clients` threads run `work` on serial numbers until `seconds` have passed. New
// serials come from a counter; `again` hands out the given ones, each thread its own stride.
struct PhaseResult {
    long done = 0;
    long failed = 0;
    double seconds = 0;
    std::vector<double> latencyMs;
    std::vector<std::string> registered;
};

using Work = std::function<bool(std::size_t client, const std::string& serial)>;

PhaseResult RunPhase(int clients, double seconds, int firstCounter, const std::vector<std::string>* again,
                     const Work& work) {
    PhaseResult result;
    std::atomic<int> counter{firstCounter};
    std::mutex merge;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double> latency;
            std::vector<std::string> registered;
            long failed = 0;
            std::size_t next = static_cast<std::size_t>(c);
            while (Clock::now() < end) {
                std::string serial;
                if (again != nullptr) {
                    if (again->empty()) break;
                    serial = (*again)[next % again->size()];
                    next += static_cast<std::size_t>(clients);
                } else {
                    serial = Serial(counter.fetch_add(1));
                }
                const auto begin = Clock::now();
                if (!work(static_cast<std::size_t>(c), serial)) {
                    ++failed;
                    continue;
                }
                latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                registered.push_back(std::move(serial));
            }
            std::lock_guard<std::mutex> hold(merge);
            result.done += static_cast<long>(latency.size());
            result.failed += failed;
            result.latencyMs.insert(result.latencyMs.end(), latency.begin(), latency.end());
            result.registered.insert(result.registered.end(), registered.begin(), registered.end());
        });
    }
    for (std::thread& t : threads) t.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

void PrintPhase(const char* client, const char* phase, PhaseResult& r) {
    std::sort(r.latencyMs.begin(), r.latencyMs.end());
    auto at = [&](double q) {
        return r.latencyMs.empty() ? 0.0
                                   : r.latencyMs[static_cast<std::size_t>(q * (r.latencyMs.size() - 1))];
    };
    std::printf(
        "{\"client\":\"%s\",\"phase\":\"%s\",\"registrations\":%ld,\"failed\":%ld,\"seconds\":%.3f,"
        "\"per_second\":%.1f,\"p50_ms\":%.2f,\"p99_ms\":%.2f}\n",
        client, phase, r.done, r.failed, r.seconds, r.done / r.seconds, at(0.5), at(0.99));
    std::fflush(stdout);
}

// ---- fake KT310 devices ----------------------------------------------------------------------

constexpr int kReplyTimeoutMs = 30000;

// The six bytes of a confirmation; true only for "#111\r\n".
bool ReadConfirm(int fd) {
    char reply[6];
    std::size_t have = 0;
    while (have < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + have, sizeof reply - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return std::memcmp(reply, "#111\r\n", 6) == 0;
}

bool RegisterDevice(std::uint16_t port, const std::string& serial) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval timeout{kReplyTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    SendAll(fd, std::string("ZOLI:CLAS ") + kCardTypeId + "," + kClassName + "," +
                                    kClassFunction + "\r\n") &&
                    ReadConfirm(fd) &&
                    SendAll(fd, std::string("ZOLI:REG ") + kCompany + "," + kClassFunction + "," + serial +
                                    "," + kVersion + "\r\n") &&
                    ReadConfirm(fd);
    ::close(fd);
    return ok;
}

int Devices(std::uint16_t port, double seconds, int clients, int first) {
    const Work work = [port](std::size_t, const std::string& serial) { return RegisterDevice(port, serial); };
    PhaseResult fresh = RunPhase(clients, seconds, first, nullptr, work);
    PrintPhase("service", "new", fresh);
    PhaseResult again = RunPhase(clients, seconds, first, &fresh.registered, work);
    PrintPhase("service", "again", again);
    return fresh.done > 0 ? 0 : 1;
}

// ---- the same statements straight from libmariadb -----------------------------------------------

// The service's connections that a registration uses, with the database each one selects; the
// order is the one of the service's own list.
enum class Link { kKt090, kZol, kCardType, kMountedDevice };
constexpr const char* kLinkDatabase[] = {"kt090", "zol", "kt090", "zol"};
constexpr const char* kLinkName[] = {"kt090", "zol", "card-type", "mounted-device"};
constexpr std::size_t kLinkCount = std::size(kLinkDatabase);

struct Statement {
    Link link;
    std::string text;
};

// What the service sends for one device that classifies itself, registers and disconnects,
// statement by statement, with the connection it sends each one on. `qualified`: the tables are
// named with their database, for a client that sends everything on one connection; otherwise the
// text is the service's own, for its connections. `found`: the row exists (with status 0, set by
// the disconnect before) and the address and version are unchanged.
std::vector<Statement> RegistrationStatements(const std::string& serial, bool found, bool qualified) {
    const std::string sn = "`sz_sn`='" + serial + "'";
    const std::string kt090 = qualified ? "kt090." : "";
    const std::string zol = qualified ? "zol." : "";
    std::vector<Statement> s;
    // The table check: the table's columns as the metadata of a select that reads no row, the
    // service's table in its current database joined to the one of the database it names.
    auto check = [&](Link link, const char* table) {
        const std::string database = kLinkDatabase[static_cast<std::size_t>(link)];
        s.push_back({link, "select `c`.* from " + (qualified ? database + "." : std::string()) + "`" + table +
                               "` as `c` join `" + database + "`.`" + table + "` limit 0"});
    };
    // Classification, on the card-type connection.
    check(Link::kCardType, "card_type");
    s.push_back({Link::kCardType, "select distinctrow `czDevType`,`level` from " + kt090 +
                                      "card_type where `czFunction`='" + kClassFunction + "'"});
    s.push_back({Link::kCardType,
                 "select distinctrow * from " + kt090 + "card_type where `Id`='" + kCardTypeId + "'"});
    // The type exists: it is confirmed as it stands, never rewritten.
    s.push_back({Link::kCardType, "select distinctrow * from " + kt090 + "card_type where `Id`='" +
                                      kCardTypeId + "' AND `name`='" + kClassName + "' AND `czFunction`='" +
                                      kClassFunction + "'"});
    // Registration: the serial's card type, then the device row.
    check(Link::kKt090, "card_type");
    s.push_back(
        {Link::kKt090, "select distinctrow * from " + kt090 + "card_type where `Id`='" + kCardTypeId + "'"});
    check(Link::kZol, "dev_list");
    s.push_back({Link::kZol, "select distinctrow `id`,`status`,`sz_ip`,`sz_ver_software`,`extern_id` from " +
                                 zol + "dev_list where " + sn});
    if (found) {
        s.push_back({Link::kZol, "update " + zol + "dev_list set `status`='1' where " + sn});
    } else {
        s.push_back({Link::kZol, "select distinctrow * from " + zol + "dev_list where `sz_remark`='" +
                                     DeviceName(serial) + "'"});
        s.push_back({Link::kZol, "insert into " + zol +
                                     "dev_list(`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_"
                                     "software`) values(NULL,'" +
                                     serial + "','" + DeviceName(serial) + "','" +
                                     std::to_string(std::atoi(kCardTypeDigits)) + "','1','" + kPeerIp +
                                     "','" + kVersion + "')"});
    }
    // The disconnect, on the mounted-device connection.
    check(Link::kMountedDevice, "dev_list");
    s.push_back({Link::kMountedDevice, "update " + zol + "dev_list set `status`='0' where " + sn});
    s.push_back(
        {Link::kMountedDevice, "select distinctrow `extern_id` from " + zol + "dev_list where " + sn});
    return s;
}

struct DbAccount {
    std::string host, user, password;
    unsigned port = 0;
};

bool ReadEnv(const char* path, DbAccount& account) {
    std::ifstream in(path);
    std::map<std::string, std::string> env;
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    account.host = env["ZOL_MARIADB_HOST"];
    account.user = env["ZOL_MARIADB_USER"];
    account.password = env["ZOL_MARIADB_PASSWORD"];
    account.port = static_cast<unsigned>(std::atoi(env["ZOL_MARIADB_PORT"].c_str()));
    return !account.host.empty() && account.port != 0;
}

// Runs the statements, each on its connection of `links`, and reads every result set whole, as the
// service does.
bool RunStatements(MYSQL* const* links, const std::vector<Statement>& statements) {
    for (const Statement& statement : statements) {
        MYSQL* db = links[static_cast<std::size_t>(statement.link)];
        if (mysql_real_query(db, statement.text.data(), statement.text.size()) != 0) {
            std::fprintf(stderr, "direct: %s: %s\n", statement.text.c_str(), mysql_error(db));
            return false;
        }
        if (MYSQL_RES* result = mysql_store_result(db)) {
            while (mysql_fetch_row(result) != nullptr) {
            }
            mysql_free_result(result);
        } else if (mysql_field_count(db) != 0) {
            return false;
        }
    }
    return true;
}

// A connection opened as the service opens its own (the options of CDatabase::Connect with the
// time limits of the shipped ini, then ReconnectDatabase's steps): the library's automatic
// reconnect, which checks the socket before every statement, utf8 in the handshake, limits on
// connect, read and write, which make the library wait for answers in poll; then character set
// utf8 and `database` selected.
MYSQL* ConnectAsService(const char* envPath, DbAccount& account, const char* database) {
    if (account.host.empty() && !ReadEnv(envPath, account)) {
        std::fprintf(stderr, "direct: no MariaDB account in %s\n", envPath);
        return nullptr;
    }
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return nullptr;
    my_bool reconnect = 1;
    const unsigned connectTimeout = 5, readTimeout = 30, writeTimeout = 30;
    mysql_options(db, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8");
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    if (mysql_real_connect(db, account.host.c_str(), account.user.c_str(), account.password.c_str(), nullptr,
                           account.port, nullptr, 0) == nullptr ||
        mysql_set_character_set(db, "utf8") != 0 || mysql_select_db(db, database) != 0) {
        std::fprintf(stderr, "direct: connect: %s\n", mysql_error(db));
        mysql_close(db);
        return nullptr;
    }
    return db;
}

// The connections of one client: all links on one connection (`shared`) or one each, the way the
// service holds them.
struct Links {
    std::vector<MYSQL*> open;
    MYSQL* link[kLinkCount] = {};

    bool Open(const char* envPath, DbAccount& account, bool shared) {
        for (std::size_t i = 0; i < kLinkCount; ++i) {
            if (shared && i > 0) {
                link[i] = link[0];
                continue;
            }
            MYSQL* db = ConnectAsService(envPath, account, shared ? "zol" : kLinkDatabase[i]);
            if (db == nullptr) return false;
            open.push_back(db);
            link[i] = db;
        }
        return true;
    }
    ~Links() {
        for (MYSQL* db : open) mysql_close(db);
    }
};

// `clients` threads, each with its connections: one that takes every statement with the tables
// named with their database (`shared`), or the service's four, each with the service's text.
int Direct(const char* envPath, double seconds, int clients, int first, bool shared, const char* name) {
    DbAccount account;
    std::vector<Links> links(static_cast<std::size_t>(clients));
    for (Links& client : links) {
        if (!client.Open(envPath, account, shared)) return 1;
    }
    PhaseResult fresh =
        RunPhase(clients, seconds, first, nullptr, [&](std::size_t c, const std::string& serial) {
            return RunStatements(links[c].link, RegistrationStatements(serial, false, shared));
        });
    PrintPhase(name, "new", fresh);
    PhaseResult again =
        RunPhase(clients, seconds, first, &fresh.registered, [&](std::size_t c, const std::string& serial) {
            return RunStatements(links[c].link, RegistrationStatements(serial, true, shared));
        });
    PrintPhase(name, "again", again);
    return fresh.done > 0 ? 0 : 1;
}

// The service's four connections, one statement at a time: what each statement of the sequence
// costs.
int Profile(const char* envPath, int count) {
    DbAccount account;
    Links links;
    if (!links.Open(envPath, account, false)) return 1;
    for (const bool found : {false, true}) {
        std::map<std::string, std::pair<double, long>> cost;  // statement with the serial cut out
        double total = 0;
        for (int i = 0; i < count; ++i) {
            const std::string serial = Serial(800000 + i);
            for (const Statement& statement : RegistrationStatements(serial, found, false)) {
                const auto begin = Clock::now();
                if (!RunStatements(links.link, {statement})) return 1;
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
                std::string key = statement.text;
                for (const std::string& cut : {serial, DeviceName(serial)})
                    for (std::size_t at; (at = key.find(cut)) != std::string::npos;)
                        key.replace(at, cut.size(), "...");
                cost[key].first += us;
                cost[key].second += 1;
                total += us;
            }
        }
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [key, c] : cost)
            rows.push_back(
                {c.first / count,
                 key + (c.second > count ? " (" + std::to_string(c.second / count) + " per registration)"
                                         : "")});
        std::sort(rows.rbegin(), rows.rend());
        std::printf("%s device, the service's connections: %.0f us per registration\n",
                    found ? "known" : "new", total / count);
        for (const auto& [us, key] : rows) std::printf("  %8.0f us  %s\n", us, key.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int clients = argc > 4 ? std::max(1, std::atoi(argv[4])) : 100;
    const int first = argc > 5 ? std::atoi(argv[5]) : 0;
    if (mode == "devices" && argc > 3)
        return Devices(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atof(argv[3]), clients, first);
    if (mode == "direct" && argc > 3)
        return Direct(argv[2], std::atof(argv[3]), clients, first, true, "direct");
    // One thread: the floor of a service whose database work runs in series.
    if (mode == "serial" && argc > 3)
        return Direct(argv[2], std::atof(argv[3]), 1, argc > 4 ? std::atoi(argv[4]) : 0, false, "serial");
    if (mode == "once" && argc > 3)
        return RegisterDevice(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]) ? 0 : 1;
    if (mode == "profile" && argc > 3) return Profile(argv[2], std::max(1, std::atoi(argv[3])));
    if (mode == "statements" && argc > 2) {
        for (const Statement& s :
             RegistrationStatements(argv[2], argc > 3 && std::string(argv[3]) == "found", false))
            std::printf("%s\t%s\n", kLinkName[static_cast<std::size_t>(s.link)], s.text.c_str());
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: registration_load devices PORT SECONDS [CLIENTS [FIRST]] | direct ENV SECONDS [CLIENTS "
        "[FIRST]] | serial ENV SECONDS [FIRST] | once PORT SERIAL | profile ENV COUNT | statements SERIAL "
        "[found]\n");
    return 2;
}
