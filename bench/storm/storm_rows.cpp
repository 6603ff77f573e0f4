// The main thread's side of a reconnect storm on a large fleet, the database only: a dev_list of
// ROWS set-top boxes, every one offline (as after a restart), and BOXES of them registering again
// at once. Their registrations are posted to this thread's queue as the boxes' commands post them
// and served by the service's own dispatcher (its batches, its statements, its connections to a
// private MariaDB); the boxes' answers go to one loopback socket that a thread reads. No network
// layer, no device loop: the figure is the main thread's time for the database work.
//
//   storm_rows ENV ROWS BOXES SAMPLE
//
// ENV is testing/mariadb's env file. The rows are made when dev_list holds fewer than ROWS (box
// serials 40xxxxxx00000311, names stb-xxxxxx). Then every row is marked offline, one box
// registers alone with MariaDB's general log on (the statements a registration alone sends, its
// transaction's own left out, the floor's), BOXES registrations are served, and the floor sends
// the captured statements for SAMPLE boxes in series (one connection per database), counted up
// to BOXES. Prints one JSON line.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../load_support.h"
#include "connections/connection_tables.h"
#include "connections/online_serials.h"
#include "core/db_connections.h"
#include "core/main_thread.h"
#include "core/schema_catalogue.h"
#include "dataservice/main_dispatcher.h"
#include "platform/environment.h"
#include "platform/thread_queue.h"
#include "protocol/registration_commands.h"

namespace {

using bench_load::BoxSerial;
using Clock = std::chrono::steady_clock;

std::string BoxName(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "stb-%06d", i);
    return text;
}

MYSQL* Connect(const std::map<std::string, std::string>& env, const std::string& database) {
    MYSQL* c = bench_load::ConnectDirect(env, database);
    if (c == nullptr) std::exit(1);
    return c;
}

bool Query(MYSQL* c, const std::string& sql, std::vector<std::vector<std::string>>* rows = nullptr) {
    if (bench_load::QueryAll(c, sql, rows)) return true;
    std::fprintf(stderr, "storm_rows: %s: %.200s\n", mysql_error(c), sql.c_str());
    return false;
}

std::string One(MYSQL* c, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    if (!Query(c, sql, &rows) || rows.empty() || rows[0].empty()) return "";
    return rows[0][0];
}

// The rows of a fleet of `rows` boxes, made once.
void MakeRows(MYSQL* zol, int rows) {
    const int have = std::atoi(One(zol, "SELECT COUNT(*) FROM dev_list").c_str());
    if (have >= rows) return;
    Query(zol, "DELETE FROM dev_list");
    const auto start = Clock::now();
    constexpr int kChunk = 10000;
    for (int first = 0; first < rows; first += kChunk) {
        std::string sql = "INSERT INTO dev_list(sz_sn,sz_remark,type,status,sz_ip,sz_ver_software) VALUES ";
        for (int i = first; i < std::min(rows, first + kChunk); ++i) {
            if (i > first) sql += ',';
            sql += "('" + BoxSerial(i) + "','" + BoxName(i) + "',311,0,'127.0.0.2','STB-1.0')";
        }
        if (!Query(zol, sql)) std::exit(1);
    }
    std::fprintf(stderr, "storm_rows: %d rows made in %.1f s\n", rows,
                 std::chrono::duration<double>(Clock::now() - start).count());
}

// The answers' side: every box's socket is the service's end of one loopback connection; this
// reads the other end and counts "#111" and "#110".
class AnswerSink {
public:
    AnswerSink() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            std::perror("storm_rows: listen");
            std::exit(1);
        }
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
        server_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        reader_ = std::thread([this] { Read(); });
    }
    ~AnswerSink() {
        ::shutdown(server_, SHUT_WR);
        reader_.join();
        ::close(server_);
        ::close(client_);
    }
    int socket() const { return server_; }
    // Waits until `count` answers came.
    void WaitFor(long count) {
        while (yes_.load() + no_.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    long yes() const { return yes_.load(); }
    long no() const { return no_.load(); }

private:
    void Read() {
        std::string got;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            got.append(buffer, static_cast<std::size_t>(n));
            std::size_t at = 0;
            for (; at + 6 <= got.size(); at += 6) ++(got.compare(at, 6, "#111\r\n") == 0 ? yes_ : no_);
            got.erase(0, at);
        }
    }
    int server_ = -1;
    int client_ = -1;
    std::thread reader_;
    std::atomic<long> yes_{0}, no_{0};
};

// Box i's registration as its command posts it: the record holds its serial and the registration.
platform::ThreadMessage Registration(int box, int socket) {
    const std::string serial = BoxSerial(box - 1);
    g_stbConnections.Sockets().Set(static_cast<std::size_t>(box), socket);
    g_stbConnections.SetPeerIp(box, "127.0.0.2");
    {
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        SetStbSerialLocked(box, serial);
    }
    g_stbConnections.At(box).flags[0].store(1);
    platform::ThreadMessage m;
    m.message = WM_ZOL_STB_REGISTRATION;
    m.wParam = kFirstStbRegistration;
    m.lParam = static_cast<std::uint64_t>(box);
    m.payload = serial + "," + BoxName(box - 1) + ",STB-1.0";
    m.generation = g_stbConnections.Generation(box).load();
    return m;
}

// Serves what this thread's queue holds, as the main loop does; the seconds it took.
double ServeQueue() {
    const auto start = Clock::now();
    platform::ThreadMessage m;
    while (platform::GetThreadMessageFor(m, std::chrono::milliseconds(0)) ==
           platform::MessageWait::kMessage) {
        ServeMainThreadMessage(std::move(m));
        m = platform::ThreadMessage();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ThreadCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: storm_rows ENV ROWS BOXES SAMPLE\n");
        return 2;
    }
    const auto env = bench_load::ReadEnv(argv[1]);
    const std::string host = env.at("ZOL_MARIADB_HOST"), user = env.at("ZOL_MARIADB_USER"),
                      password = env.at("ZOL_MARIADB_PASSWORD");
    const int rows = std::atoi(argv[2]);
    const int boxes = std::atoi(argv[3]);
    const int sample = std::atoi(argv[4]);
    if (boxes < 2 || boxes > rows || boxes >= kStbCount || sample < 1) return 2;
    // The service's log goes to the working directory.
    const platform::ScopedEnvironment here([](platform::Environment& e) {
        e.programDirectory = std::filesystem::current_path().string() + "/";
    });

    MYSQL* admin = Connect(env, "zol");
    MakeRows(admin, rows);
    // The statistics of a table that has held its fleet a while, not of one just filled.
    Query(admin, "ANALYZE TABLE dev_list");
    Query(admin, "UPDATE dev_list SET status=0 WHERE status<>0");

    // The service's connections, as its start opens them.
    InitSchemaCatalogue();
    g_mySqlConnectInfo = MySqlConnectInfo{};
    g_mySqlConnectInfo.host = host.c_str();
    g_mySqlConnectInfo.user = user.c_str();
    g_mySqlConnectInfo.password = password.c_str();
    g_mySqlConnectInfo.port = static_cast<unsigned>(std::atoi(env.at("ZOL_MARIADB_PORT").c_str()));
    for (const DbConnection& c : g_dbConnections) {
        if (!OpenDatabaseConnection(c.connection, c.database,
                                    DbRetryPolicy{std::chrono::milliseconds(100), 10}))
            return 1;
    }
    platform::EnsureThreadQueue();
    const platform::ThreadId self = platform::CurrentThreadId();
    AnswerSink sink;

    // One registration alone with the general log on: the statements of the floor.
    Query(admin, "SET GLOBAL log_output='TABLE'");
    Query(admin, "TRUNCATE mysql.general_log");
    Query(admin, "SET GLOBAL general_log=1");
    if (!platform::PostThreadMessage(self, Registration(1, sink.socket()))) return 1;
    ServeQueue();
    sink.WaitFor(1);
    Query(admin, "SET GLOBAL general_log=0");
    std::vector<std::vector<std::string>> logged;
    Query(
        admin,
        "SELECT thread_id, argument FROM mysql.general_log WHERE command_type='Query' AND argument NOT LIKE "
        "'SET GLOBAL%' ORDER BY event_time",
        &logged);
    Query(admin, "TRUNCATE mysql.general_log");
    // The statements of the service's connections, with the database of each.
    std::map<std::string, std::string> serviceDatabases;
    for (const DbConnection& c : g_dbConnections)
        serviceDatabases[std::to_string(mysql_thread_id(c.connection.handle))] = c.database;
    struct Statement {
        std::string database, sql;
    };
    std::vector<Statement> floorStatements;
    const std::string serial = BoxSerial(0);
    for (const auto& row : logged) {
        const auto at = serviceDatabases.find(row[0]);
        if (at == serviceDatabases.end()) continue;
        const std::string& sql = row[1];
        // What opens and closes the transaction is not the registration's own work.
        bool own = false;
        for (const char* word :
             {"SET TRANSACTION", "START TRANSACTION", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE SAVEPOINT"})
            own = own || strncasecmp(sql.c_str(), word, std::strlen(word)) == 0;
        if (own) continue;
        floorStatements.push_back({at->second, sql});
    }
    if (floorStatements.empty()) {
        std::fprintf(stderr, "storm_rows: no statements of a registration in the general log\n");
        return 1;
    }
    Query(admin, "UPDATE dev_list SET status=0 WHERE status<>0");

    // The storm: the boxes' registrations queued as far as the queue holds them (half its
    // capacity at a time), served, and so on; the serving is what is timed.
    double seconds = 0;
    const double cpuBefore = ThreadCpuSeconds();
    constexpr int kChunk = static_cast<int>(platform::kThreadQueueCapacity / 2);
    for (int first = 1; first <= boxes; first += kChunk) {
        for (int box = first; box < first + kChunk && box <= boxes; ++box) {
            if (!platform::PostThreadMessage(self, Registration(box, sink.socket()))) {
                std::fprintf(stderr, "storm_rows: the queue refused box %d\n", box);
                return 1;
            }
        }
        seconds += ServeQueue();
    }
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    sink.WaitFor(1 + static_cast<long>(boxes));
    const std::string online = One(admin, "SELECT COUNT(*) FROM dev_list WHERE status=1");

    // The floor: the captured statements for SAMPLE boxes in series, after their rows went offline.
    Query(admin, "UPDATE dev_list SET status=0 WHERE status<>0");
    std::map<std::string, MYSQL*> links;
    for (const Statement& s : floorStatements) {
        if (links.count(s.database) == 0) links[s.database] = Connect(env, s.database);
    }
    const int step = std::max(1, boxes / sample);
    long floorErrors = 0;
    int sampled = 0;
    const auto floorStart = Clock::now();
    for (int i = 0; i < boxes && sampled < sample; i += step, ++sampled) {
        for (const Statement& s : floorStatements) {
            std::string sql = s.sql;
            for (std::size_t at = sql.find(serial); at != std::string::npos; at = sql.find(serial, at + 1))
                sql.replace(at, serial.size(), BoxSerial(i));
            if (!Query(links[s.database], sql)) ++floorErrors;
        }
    }
    const double floorSample = std::chrono::duration<double>(Clock::now() - floorStart).count();
    const double floorSeconds = floorSample * boxes / sampled;
    for (auto& [name, c] : links) mysql_close(c);

    std::printf(
        "{\"rows\":%d,\"boxes\":%d,\"answered_yes\":%ld,\"answered_no\":%ld,\"online_rows\":%s,"
        "\"main_thread_seconds\":%.2f,\"main_thread_cpu_seconds\":%.2f,\"floor_statements_per_box\":%zu,"
        "\"floor_sample\":%d,\"floor_sample_seconds\":%.2f,\"floor_errors\":%ld,\"floor_seconds\":%.1f,"
        "\"ratio\":%.4f}\n",
        rows, boxes, sink.yes() - 1, sink.no(), online.c_str(), seconds, cpu, floorStatements.size(), sampled,
        floorSample, floorErrors, floorSeconds, seconds / floorSeconds);
    for (const auto& s : floorStatements)
        std::fprintf(stderr, "floor statement (%s): %s\n", s.database.c_str(), s.sql.c_str());
    mysql_close(admin);
    for (const DbConnection& c : g_dbConnections) c.connection.Close();
    return 0;
}
