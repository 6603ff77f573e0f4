// Registrations per second through the device request service while the GIS work runs beside
// them: with no GIS work, with the GIS source up (the whole view read and exported again and
// again) and with it down (a source that accepts and never answers, so every connect hangs for
// its login limit). The GIS work has a lock of its own, so the three rates should be alike.
//
//   ZOL_MARIADB_ENV=<env file of testing/mariadb> gis_outage_bench [seconds] [nodes]
// (bench/gis_outage/run starts a MariaDB of its own and runs it.)
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_tables.h"
#include "core/config.h"
#include "dataservice/device_request_service.h"
#include "dataservice/gis_oracle.h"
#include "platform/environment.h"
#include "platform/socket.h"
#include "program_directory.h"
#include "registration_db_fixture.h"
#include "temp_dir.h"
#include "test_mariadb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConn = 11;

void Set(char* global, std::size_t size, const std::string& value) {
    std::snprintf(global, size, "%s", value.c_str());
}

struct Phase {
    long registrations = 0;
    long failed = 0;
    long gisRounds = 0;  // GIS exports (up) or connects that ended (down) during the phase
    double seconds = 0;
    double PerSecond() const { return seconds > 0 ? registrations / seconds : 0; }
};

// New devices registered one after another for `seconds`, as the main thread serves them, each
// phase on empty device tables (a registration's name lookup grows with them).
void Register(const testing_support::RegistrationDb& db, Phase& phase, int seconds, long& serial) {
    if (!db.Run("DELETE FROM dev_list;DELETE FROM dev_extern")) ++phase.failed;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        g_kt310Connections.Reset(kConn);
        KT310SessionInfo& s = g_kt310Connections.At(kConn).sessions;
        const std::string sn = std::to_string(1000000000000000L + ++serial);
        StoreSessionText(s.serialNumber, sn);
        StoreSessionText(s.deviceType, "slm-" + sn.substr(8));
        StoreSessionText(s.softwareVersion, "V1.0");
        StoreSessionText(s.peerIp, "10.0.0.5");
        if (ExecuteDeviceRequest(TYPE_DEVIDN_EXTERNLIST, kConn) == TxnResult::kDone) {
            ++phase.registrations;
        } else {
            ++phase.failed;
        }
    }
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int nodes = argc > 2 ? std::atoi(argv[2]) : 2000;
    const zoltest::MariaDbServer* server = zoltest::TestMariaDb();
    testing_support::RegistrationDb db;
    zoltest::ScratchDatabase gisDb("zgisb");
    if (server == nullptr || !db.ok() || !gisDb.ok()) {
        std::fprintf(stderr, "gis outage bench: no MariaDB (ZOL_MARIADB_ENV)\n");
        return 1;
    }
    std::string rows;
    for (int i = 1; i <= nodes; ++i) {
        rows += (i > 1 ? ",(" : "(") + std::to_string(i) + "," + std::to_string(100000 + i) + ",'N-" +
                std::to_string(i) + "','Street " + std::to_string(i) + "')";
    }
    if (!gisDb.Run("CREATE TABLE nodes (n INT PRIMARY KEY, SMID DECIMAL(12,0), CODE VARCHAR(60), "
                   "ADDRESS VARCHAR(120)) CHARACTER SET utf8mb4;INSERT INTO nodes VALUES " +
                   rows + ";CREATE VIEW SI_PRO_RECEIVER_QW AS SELECT SMID, CODE, ADDRESS FROM nodes")) {
        std::fprintf(stderr, "gis outage bench: cannot make the GIS view\n");
        return 1;
    }
    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory(dir.path());
    Set(g_cfgOracleOdbcDriver, sizeof g_cfgOracleOdbcDriver, "MariaDB Unicode");
    Set(g_cfgOracleOdbcAttributes, sizeof g_cfgOracleOdbcAttributes,
        "Server=%HOST%;Port=%PORT%;Database=%SID%;UID=%USER%;PWD=%PASSWORD%;CHARSET=utf8mb4");
    Set(g_cfgOracleViewTable, sizeof g_cfgOracleViewTable, "SI_PRO_RECEIVER_QW");
    Set(g_cfgOracleUserName, sizeof g_cfgOracleUserName, server->user);
    Set(g_cfgOraclePassword, sizeof g_cfgOraclePassword, server->password);
    Set(g_cfgOracleDataSource, sizeof g_cfgOracleDataSource, gisDb.name());
    Set(g_cfgOracleHost, sizeof g_cfgOracleHost, "127.0.0.1");
    long serial = 0;

    Phase none, up, down;
    Register(db, none, seconds, serial);

    // Up: the view read and exported without pause.
    Set(g_cfgOraclePort, sizeof g_cfgOraclePort, std::to_string(server->port));
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    {
        std::thread gis([&] {
            if (!ConnectGisOracle()) return;
            while (!stop) {
                if (UpdateGisDataFromOracle()) ++rounds;
            }
        });
        Register(db, up, seconds, serial);
        stop = true;
        gis.join();
    }
    up.gisRounds = rounds.exchange(0);
    DisconnectGisOracle();

    // Down: the source accepts and never speaks, so a connect waits for its greeting until the
    // source closes (at the phase's end).
    platform::SocketHandle listener = platform::OpenListener("127.0.0.1", 0);
    Set(g_cfgOraclePort, sizeof g_cfgOraclePort, std::to_string(platform::GetLocalPort(listener)));
    stop = false;
    std::atomic<bool> gisEnded{false};
    {
        std::thread silent([&] {
            std::vector<platform::SocketHandle> held;
            while (!gisEnded) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1) held.push_back(platform::AcceptConnection(listener, nullptr));
                if (stop) {
                    for (platform::SocketHandle& s : held) platform::CloseSocket(s);
                    held.clear();
                }
            }
        });
        std::thread gis([&] {
            while (!stop) {
                ConnectGisOracle();
                ++rounds;
            }
            gisEnded = true;
        });
        Register(db, down, seconds, serial);
        stop = true;
        gis.join();
        silent.join();
    }
    down.gisRounds = rounds.exchange(0);
    platform::CloseSocket(listener);
    g_kt310Connections.Reset(kConn);

    std::printf("registrations per second through the request service, %d s each, view of %d nodes\n",
                seconds, nodes);
    std::printf("%-34s%12s%10s%12s\n", "", "per second", "failed", "GIS rounds");
    const struct {
        const char* label;
        const Phase& p;
    } shown[] = {{"no GIS work", none}, {"GIS source up (exports)", up}, {"GIS source down (hanging)", down}};
    for (const auto& r : shown)
        std::printf("%-34s%12.1f%10ld%12ld\n", r.label, r.p.PerSecond(), r.p.failed, r.p.gisRounds);
    std::printf("down / up %.2f, down / none %.2f, up / none %.2f\n", down.PerSecond() / up.PerSecond(),
                down.PerSecond() / none.PerSecond(), up.PerSecond() / none.PerSecond());
    return 0;
}
