// What the end-to-end load generators of bench/ share: a fake KT310 analyzer on a loopback
// socket, the threads that run one kind of work for a time, their JSON line, and the env file of
// testing/mariadb.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench_load {

using Clock = std::chrono::steady_clock;

// Milliseconds a Device waits on a silent peer before it gives up, so that a stalled service ends
// a wait with a failure instead of hanging a load thread.
inline constexpr int kWaitMs = 30000;

// One client connection, owned through fd_ and closed by the destructor. Methods report failure as
// false without closing the socket. After a failed read the position in the stream is unknown, so
// drop the connection rather than go on with it.
class Device {
public:
    ~Device() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A false return may leave the socket in fd_, where the destructor picks it up; the caller has
    // nothing to close.
    bool Connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        // With Nagle's algorithm off, a short command line goes out at once and its latency is not
        // distorted by batching.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool Write(const std::string& line) { return WriteBytes(line + "\r\n"); }
    // send may take part of the buffer, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return; otherwise SIGPIPE would end the whole process.
    bool WriteBytes(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly `count` bytes, or false.
    bool Read(std::size_t count, std::string& out) {
        out.clear();
        while (out.size() < count) {
            // The time limit covers one wait for more data, not the whole call: a long block may
            // take longer than kWaitMs as long as bytes keep coming.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) return false;
            char buffer[65536];
            // Capped at what is still missing, so that bytes of the next reply stay in the socket
            // for the next Read.
            const std::size_t want = std::min(sizeof buffer, count - out.size());
            const ssize_t n = ::recv(fd_, buffer, want, 0);
            if (n <= 0) return false;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // A definite-length block's payload ("1" for "#111").
    bool Block(std::string& payload) {
        std::string head;
        std::string digits;
        // The second character tells how many length digits follow. '0' is refused, since it gives
        // no length to read by.
        if (!Read(2, head) || head[0] != '#' || head[1] < '1' || head[1] > '9') return false;
        if (!Read(static_cast<std::size_t>(head[1] - '0'), digits)) return false;
        // The 2 added bytes are the closing CR LF, read to leave the stream at the next reply and
        // then cut off. For "#15err:0\r\n" the head is "#1", the digits are "5", 7 bytes are read
        // and "err:0" remains.
        if (!Read(std::strtoul(digits.c_str(), nullptr, 10) + 2, payload)) return false;
        payload.resize(payload.size() - 2);
        return true;
    }
    // Waits until the peer has acknowledged every byte written (at most kWaitMs).
    bool WaitSent() {
        // Ten rounds of 100 microseconds stand for one millisecond of kWaitMs.
        for (int waited = 0; waited < kWaitMs * 10; ++waited) {
            int unsent = 0;
            // For a TCP socket SIOCOUTQ gives the bytes in the send queue that are not yet
            // acknowledged, so zero means that the peer's TCP has them, not that its program has
            // read them.
            if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0) return false;
            if (unsent == 0) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }
    // Compares exactly 6 bytes. A longer refusal leaves its tail unread, which is one more reason
    // to abandon the connection on false.
    bool Confirmed(const std::string& line) {
        std::string answer;
        return Write(line) && Read(6, answer) && answer == "#111\r\n";
    }

private:
    int fd_ = -1;
};

// Zero padding keeps the length at 16 characters for `i` from 0 to 999999: 7 gives
// "2000000700000310".
inline std::string Serial(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "20%06d00000310", i);
    return text;
}

// The serial of the storm's box `i`: a known box type, so that it registers.
inline std::string BoxSerial(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "40%06d00000311", i);
    return text;
}

// The steps run in this order and stop at the first one not confirmed. The same `i` goes into the
// serial and the user name, so different numbers sign in as different devices and users.
inline bool SignIn(Device& d, int port, int i) {
    return d.Connect(port) && d.Confirmed("ZOLInstrument:CLASs 310,Cable analyzer,slm") &&
           d.Confirmed("ZOLInstrument:REGister Pelmora,slm," + Serial(i) + ",V1.2") &&
           d.Confirmed("ZOLInstrument:SYNC:USER user" + std::to_string(i) + ",pw");
}

struct Result {
    long done = 0;
    long failed = 0;
    std::vector<double> latencyMs;
};

// `clients` threads: `setup` once each, then `work` until `seconds` have passed.
inline Result Run(int clients, double seconds, const std::function<void*(int)>& setup,
                  const std::function<bool(void*)>& work, const std::function<void(void*)>& teardown,
                  double& elapsed) {
    Result result;
    std::mutex merge;
    std::vector<void*> states(static_cast<std::size_t>(clients));
    {
        // Setup runs in parallel and is joined before the clock starts, so connecting costs no
        // measured time. `setup` must therefore be safe to call from several threads; the threads
        // write to separate elements of `states`, which needs no lock.
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] { states[static_cast<std::size_t>(c)] = setup(c); });
        for (std::thread& t : threads) t.join();
    }
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            void* state = states[static_cast<std::size_t>(c)];
            Result mine;
            // The time is checked between units of work, so one begun before `end` is finished and
            // counted even if it runs over.
            while (state != nullptr && Clock::now() < end) {
                const auto begin = Clock::now();
                // A failure ends this client for the rest of the run and adds no latency, so
                // `failed` counts clients that stopped, not attempts.
                if (!work(state)) {
                    ++mine.failed;
                    break;
                }
                mine.latencyMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            }
            // A null state from `setup` means that the client never started; it counts as one
            // failure.
            if (state == nullptr) ++mine.failed;
            std::lock_guard<std::mutex> hold(merge);
            result.failed += mine.failed;
            result.latencyMs.insert(result.latencyMs.end(), mine.latencyMs.begin(), mine.latencyMs.end());
        });
    }
    for (std::thread& t : threads) t.join();
    // Taken after the joins, so it includes work that ran past `end`, and before teardown, so
    // closing connections does not lower the rate.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Null states are passed on too, so `teardown` has to accept null.
    for (void* state : states) teardown(state);
    result.done = static_cast<long>(result.latencyMs.size());
    return result;
}

// `what` names the unit of work in the line ("downloads", "uploads").
inline void Print(const char* client, const char* what, const Result& r, double seconds) {
    std::vector<double> l = r.latencyMs;
    std::sort(l.begin(), l.end());
    const auto at = [&](double q) {
        // The index is rounded down: with 10 samples, 0.5 * 9 gives index 4 and 0.99 * 9 gives
        // index 8. Without samples the result is 0.
        return l.empty() ? 0.0 : l[static_cast<std::size_t>(q * (l.size() - 1))];
    };
    std::printf(
        "{\"client\": \"%s\", \"%s\": %ld, \"failed\": %ld, \"seconds\": %.3f, \"per_second\": %.2f, "
        "\"p50_ms\": %.2f, \"p99_ms\": %.2f}\n",
        client, what, r.done, r.failed, seconds, r.done / seconds, at(0.5), at(0.99));
}

inline std::map<std::string, std::string> ReadEnv(const char* path) {
    std::map<std::string, std::string> env;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Splits at the first '=', so "A=b=c" gives "b=c" for "A". Nothing is trimmed or unquoted,
        // a later duplicate replaces the earlier value, and a file that cannot be opened gives an
        // empty map.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// A connection to `database` (none: no default database) of the server that an env file names,
// utf8, several results a statement; null (said on stderr) when it cannot be made.
inline MYSQL* ConnectDirect(const std::map<std::string, std::string>& env, const std::string& database) {
    MYSQL* c = mysql_init(nullptr);
    const auto at = [&env](const char* key) {
        const auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
    };
    if (mysql_real_connect(c, at("ZOL_MARIADB_HOST").c_str(), at("ZOL_MARIADB_USER").c_str(),
                           at("ZOL_MARIADB_PASSWORD").c_str(), database.empty() ? nullptr : database.c_str(),
                           static_cast<unsigned>(std::atoi(at("ZOL_MARIADB_PORT").c_str())), nullptr,
                           CLIENT_MULTI_RESULTS) == nullptr ||
        mysql_set_character_set(c, "utf8") != 0) {
        // The message belongs to the handle, so it is printed before mysql_close frees it.
        std::fprintf(stderr, "connect: %s\n", mysql_error(c));
        mysql_close(c);
        return nullptr;
    }
    return c;
}

// A statement and every result of it read whole (the rows kept when asked); false on an error.
inline bool QueryAll(MYSQL* c, const std::string& sql,
                     std::vector<std::vector<std::string>>* rows = nullptr) {
    if (mysql_real_query(c, sql.data(), sql.size()) != 0) return false;
    // All results have to be fetched before the connection accepts another statement. Rows of
    // several results are appended to the same list, behind whatever it already held.
    do {
        // Null for a statement that returns no rows, such as an INSERT.
        if (MYSQL_RES* r = mysql_store_result(c)) {
            if (rows != nullptr) {
                const unsigned columns = mysql_num_fields(r);
                while (MYSQL_ROW row = mysql_fetch_row(r)) {
                    std::vector<std::string>& out = rows->emplace_back();
                    // SQL NULL is stored as an empty string, so the caller cannot tell the two
                    // apart.
                    for (unsigned i = 0; i < columns; ++i) out.push_back(row[i] != nullptr ? row[i] : "");
                }
            }
            mysql_free_result(r);
        }
    } while (mysql_next_result(c) == 0);
    return true;
}

struct Direct {
    MYSQL* conn = nullptr;
};

// CLIENTS threads with one MariaDB connection each send the statements of FILE (one a line) over
// and over for SECONDS, reading every result whole: argv is "direct ENV SECONDS CLIENTS FILE".
inline int DirectReplay(int argc, char** argv, const char* what) {
    if (argc < 6) return 2;
    std::map<std::string, std::string> env = ReadEnv(argv[2]);
    const double seconds = std::atof(argv[3]);
    const int clients = std::atoi(argv[4]);
    std::vector<std::string> statements;
    {
        std::ifstream file(argv[5]);
        std::string line;
        while (std::getline(file, line))
            if (!line.empty()) statements.push_back(line);
    }
    // Without statements a unit of work would do nothing and the run would count empty loops.
    if (statements.empty()) return 2;
    const std::string host = env["ZOL_MARIADB_HOST"];
    const std::string user = env["ZOL_MARIADB_USER"];
    const std::string password = env["ZOL_MARIADB_PASSWORD"];
    const unsigned port = static_cast<unsigned>(std::atoi(env["ZOL_MARIADB_PORT"].c_str()));
    std::mutex connectLock;
    double elapsed = 0;
    const Result r = Run(
        clients, seconds,
        [&](int) -> void* {
            // Run calls this from several threads at once. The lock makes the connections one
            // after the other, which also covers the first mysql_init, whose library
            // initialization is not thread-safe.
            std::lock_guard<std::mutex> hold(connectLock);
            auto* s = new Direct;
            s->conn = mysql_init(nullptr);
            if (mysql_real_connect(s->conn, host.c_str(), user.c_str(), password.c_str(), "zol", port,
                                   nullptr, 0) == nullptr ||
                mysql_set_character_set(s->conn, "utf8") != 0) {
                std::fprintf(stderr, "connect: %s\n", mysql_error(s->conn));
                mysql_close(s->conn);
                delete s;
                return nullptr;
            }
            return s;
        },
        [&](void* p) {
            auto* s = static_cast<Direct*>(p);
            // One unit of work is a pass through the whole file, so the printed count, rate and
            // latencies are per pass, not per statement.
            for (const std::string& sql : statements) {
                if (mysql_real_query(s->conn, sql.data(), sql.size()) != 0) return false;
                if (MYSQL_RES* res = mysql_store_result(s->conn)) {
                    while (mysql_fetch_row(res) != nullptr) {
                    }
                    mysql_free_result(res);
                }
            }
            return true;
        },
        [](void* p) {
            // Null comes from a client whose connection failed; its handle was already closed in
            // setup.
            if (p == nullptr) return;
            auto* s = static_cast<Direct*>(p);
            mysql_close(s->conn);
            delete s;
        },
        elapsed);
    Print("direct", what, r, elapsed);
    // Exit code 1 when a client failed to connect or stopped on an error, 2 above for unusable
    // arguments.
    return r.failed == 0 ? 0 : 1;
}

}  // namespace bench_load
