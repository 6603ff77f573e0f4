// What the service and a test of it may see differently: the waits and time limits that tests
// shorten (grouped by who uses them), the connection limits, the wall clock, the network-alive
// test, the program directory and the drive root. The service runs with the values written here
// and installs them at start; a test puts in its own through a ScopedEnvironment, which gives the
// previous ones back when it ends, so that a test that fails leaves nothing of them behind.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/socket.h"

namespace platform {

struct Environment {
    // The accept threads of the listeners.
    struct Listeners {
        int acceptWaitMs = 1000;          // one wait for a connection
        int outOfResourcesPauseMs = 100;  // after an accept that found no descriptor or memory
        // The highest connection number given out, per kind; a value above its table's size
        // counts as the size. Tests make them smaller to reach a full table.
        int webClientLimit = INT_MAX;
        int netDeviceLimit = INT_MAX;
        int kt310Limit = INT_MAX;
        int stbLimit = INT_MAX;
        // Connections of the device listeners that have not registered yet may take, from one
        // peer address, this share of their table (of the descriptors set-top boxes may use, for
        // theirs): many devices behind one NAT address must all get in, and each waits only
        // moments to register, so a quarter is far more than ever waits at once; the rest stays
        // for the other addresses.
        int unregisteredShareDivisor = 4;
        // Descriptors that unregistered set-top boxes never take, so that every listener keeps
        // accepting and the service keeps its files and database connections: the other
        // listeners' tables (1,000 KT310, 2,000 Web, 1,000 platform devices), the remote devices
        // and about a hundred for the rest; a quarter of the limit when that is smaller.
        int descriptorReserve = 5120;
        int descriptorReserveDivisor = 4;
        // When room runs short, an unregistered connection yields to a new one only once it has
        // waited this long: a device that registers promptly has sent its registration by then,
        // so in a reconnect storm the newest are not made to yield to each other.
        int yieldAfterMs = 1000;
    } listeners;

    // The sessions of the KT310 listener's connections and of the set-top boxes.
    struct DeviceSessions {
        // One wait while a connection's requests are served elsewhere (it returns as soon as they
        // are), after which the connection is looked at for a departed peer.
        int eventWaitMs = 1000;
        // The most a connection may take to complete its registration; the ini setting
        // RegisterTimeOut counts when it is shorter. Tests make it shorter.
        int registrationLimitMs = INT_MAX;
    } deviceSessions;

    // Answers that a connection's socket could not take yet wait for it, in order. A peer that
    // lets more than this many bytes wait (beyond what the kernel holds for it) does not read:
    // its connection is closed. One answer is always taken while less waits, so the bound needs
    // to cover no single answer; it only caps what one silent peer can make the service hold.
    struct Answers {
        std::size_t unsentLimitBytes = 64 * 1024;
    } answers;

    // How long a Web client may stay silent: this many consecutive waits of `waitMs` without any
    // event end its connection.
    struct WebClients {
        int waitMs = 1000;
        int idleWaits = 60;
    } webClients;

    // Receiving a block of a known length: it has (idleAttemptLimit + 1) × idleWaitMs from the
    // start of its receive to arrive whole, counted as the attempts of that length it once was.
    struct BlockFraming {
        int idleWaitMs = 10;          // one idle attempt
        int idleAttemptLimit = 1000;  // the attempt after this many idle ones fails
        // What the blocks being received may hold at once, for the whole service: four of the
        // largest uploads a device may announce (64 MiB each; a large CSV history is about
        // 3 MB) or thousands of set-top-box alarm blocks (50 KiB each) at once. Peers past it
        // are refused, so announced sizes cannot add up to the machine's memory.
        long long bytesInFlightLimit = 256LL * 1024 * 1024;
    } blockFraming;

    // An endpoint's destructor looks at its worker count this often.
    struct Endpoints {
        int destructorPollMs = 100;
    } endpoints;

    // The command executor, after a hand-over to the main thread failed (its queue is full): the
    // pause lets the main thread catch up before the connection's next command.
    struct Executor {
        int postFailureMs = 1000;
    } executor;

    // The device FTP client's connect time-out, and the whole time one transfer may take: a
    // file of the largest kind (4 MiB) needs 140 KB/s in it, a trickle is ended by it.
    struct DeviceFtp {
        long connectTimeoutMs = 5000;
        long transferTimeoutMs = 30000;
    } deviceFtp;

    // The KT150 control client: the connect limit, how long a reply's first byte may take, the
    // silence that ends a reply without a line end, and the instrument's settle time between the
    // steps of a plan upload or an autotest upload.
    struct Kt150 {
        int connectTimeoutMs = 5000;
        int replyWaitMs = 5000;
        int replyQuietMs = 100;
        int settleMs = 1000;
    } kt150;

    // While the MySQL server is away, how often its connections are tried again. A session whose
    // statement lost its answer is ended (KILL) and looked for in the process list every
    // `sessionEndPollMs` until it is gone, for at most `sessionEndWaitMs` a try. The run's lock
    // (core/run_lock.h): a start waits up to `runLockWaitMs` for a holder that has just ended; the
    // lock connection sends a ping every `runLockPingMs`, and the server lets it go after
    // `runLockIdleSeconds` without one, so that a host that died without closing its connections
    // keeps its database no longer than that; the run writes only within the idle limit less a
    // ping's interval of its last answered ping (which must leave a lease longer than that interval).
    struct MySql {
        int reviveMs = 1000;
        int sessionEndWaitMs = 5000;
        int sessionEndPollMs = 20;
        int runLockWaitMs = 2000;
        int runLockPingMs = 10000;
        unsigned runLockIdleSeconds = 30;
    } mysql;

    // The main thread's batches (dataservice/main_batch.h): a batch closes once it holds
    // `maxRequests` requests or has been open `openMs`, or at once when no request of its kinds
    // waits. Its answers wait for its commit, so `openMs` is what a request may wait beyond its own
    // statements; the rows of many requests a commit are what make a storm fast.
    struct MainBatches {
        int maxRequests = 1000;
        int openMs = 10;
    } mainBatches;

    // How often the main thread tries again the offline marks that the database did not take.
    struct OfflineMarks {
        int retryMs = 5000;
    } offlineMarks;

    // A history upload's receive thread waits this long for the main thread's outcome of one
    // step (it comes as soon as the step is served); without it the upload is ended and removed.
    // How often the main thread tries again the removal of a failed upload that the database did
    // not take.
    // A stop lets the uploads in flight end for at most `stopDrainMs` before it fails the rest.
    struct Uploads {
        int stepOutcomeLimitMs = 600000;
        int removalRetryMs = 5000;
        int stopDrainMs = 3000;
    } uploads;

    // The NETPORT road: the platform devices' two start-up queries and the exchanges of the
    // NETPORT command threads. The threads wait on their events; a count of polls is the time limit of
    // that many `pollMs` (2000 polls: a reply may take 20 s, a heartbeat starts it again).
    struct Netport {
        int pollMs = 10;
        int replyPolls = 2000;         // polls an exchange waits for a reply
        int identityReplyPolls = 200;  // the same for a type or identity query
        int idlePolls = 2000;          // polls the command thread waits for the device side to rest
        int heartbeatLimit = 100;      // heartbeats without a reply that end an exchange
        int unmountSettleMs = 100;     // after an unmount reset the record
        int querySocketTimeoutMs = 5000;
        int queryFirstWaitMs = 200;  // before the first receive of a query's answer
        int queryRetryMs = 50;
        int queryReceives = 200;
    } netport;

    // The connections the service opens to remote network devices: the connect limit, and the
    // silence that ends one: this many consecutive waits of `waitMs` without any event from the
    // device (`identityQueryWaits` while the NETPORT's command is an identity or type query,
    // which starts the count again instead of ending the connection).
    struct RemoteDevices {
        int connectTimeoutMs = 20000;
        int waitMs = 1000;
        int silenceWaits = 20;
        int identityQueryWaits = 2;
        int sendTimeoutMs = 20000;  // one request of the screenshot protocol to the device
        // A watch connection: one wait for what its peer sends, and the pause before each
        // connect after a close or a failed connect.
        int watchWaitMs = 10000;
        int watchRetryMs = 1000;
    } remoteDevices;

    // The GIS source's login and connection time limits, seconds.
    struct GisSource {
        int loginLimitSeconds = 30;
    } gisSource;

    // Seconds since 1970: the clock whose local time the date command answers with.
    std::int64_t (*wallClock)() = WallClockSeconds;
    // Whether the host's network is up (an interface other than loopback).
    bool (*networkAlive)() = IsNetworkInterfaceUp;
    // Where the service keeps its ini file, its log and its definitions; empty: the directory of
    // the program file.
    std::string programDirectory;
    // The directory below which the drive letters of client paths lie; empty: no drive.
    std::string driveRoot;
};

// The environment in force. Hold the pointer while reading several values that belong together.
std::shared_ptr<const Environment> CurrentEnvironment();

// Puts `environment` in force for the rest of the process (the service at start, a fuzz target).
void InstallEnvironment(Environment environment);

// Puts an environment in force for its life and the one before it back at its end. Scopes end in
// the reverse order of their start.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(Environment environment);
    // The environment in force, changed by `change` (a function of an Environment&).
    template <class Change>
    requires std::is_invocable_v<Change, Environment&>
    explicit ScopedEnvironment(Change&& change) : ScopedEnvironment(Changed(std::forward<Change>(change))) {}
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    template <class Change>
    static Environment Changed(Change&& change) {
        Environment environment = *CurrentEnvironment();
        change(environment);
        return environment;
    }

    std::shared_ptr<const Environment> previous_;
};

}  // namespace platform
