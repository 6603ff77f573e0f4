#include "connections/connection_busy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connections/connection_tables.h"
#include "connections/device_sessions.h"
#include "core/config.h"
#include "core/main_thread.h"
#include "dataservice/main_dispatcher.h"
#include "log_capture.h"
#include "program_directory.h"
#include "temp_dir.h"

namespace {

// What the peer of `fd` has received so far, without waiting.
std::string Waiting(int fd) {
    std::string all;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

// While the main thread works for the connection, the ending session waits; once it is done, the
// work that the connection posted no longer belongs to the number.
TEST(ConnectionHandshake, EndingSessionWaitsForCurrentWorkAndRetiresTheRest) {
    constexpr int kConn = 21;
    const std::uint32_t posted = g_kt310Connections.Generation(kConn).load();
    std::atomic<bool> retired{false};
    std::thread session;
    {
        ConnectionHold hold(g_kt310Connections.DbBusy(kConn), g_kt310Connections.Generation(kConn), posted);
        ASSERT_TRUE(hold.current());
        EXPECT_EQ(g_kt310Connections.DbBusy(kConn).load(), 1);
        session = std::thread([&] {
            RetireConnectionWork(g_kt310Connections.Generation(kConn), g_kt310Connections.DbBusy(kConn),
                                 g_kt310Connections.At(kConn).requestsInFlight);
            retired.store(true);
        });
        // The generation moves at once; the session stays until the work ends.
        while (g_kt310Connections.Generation(kConn).load() == posted) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(retired.load());
    }
    session.join();
    EXPECT_TRUE(retired.load());
    EXPECT_EQ(g_kt310Connections.DbBusy(kConn).load(), 0);

    ConnectionHold late(g_kt310Connections.DbBusy(kConn), g_kt310Connections.Generation(kConn), posted);
    EXPECT_FALSE(late.current());
    ConnectionHold next(g_kt310Connections.DbBusy(kConn), g_kt310Connections.Generation(kConn), posted + 1);
    EXPECT_TRUE(next.current());
}

// The end of a set-top box's session and the main thread running work that the box posted, raced
// many times on one number: the answer goes to the box that asked or nowhere, never to the
// connection that takes the number next.
TEST(ConnectionHandshake, RacingEndNeverAnswersTheNextConnection) {
    testing_support::TempDir dir;
    testing_support::ProgramDirectory programDirectory(dir.path());
    constexpr int kBox = 22;
    constexpr int kRounds = 1500;
    int pairs[2][2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[0]), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[1]), 0);

    std::barrier sync(3);
    platform::ThreadMessage work;
    int next = 0;
    std::thread mainThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            // The box never registered, so its MAC address is refused with "#110".
            DispatchMainThreadMessage(work);
            sync.arrive_and_wait();
        }
    });
    std::thread session([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            RetireConnectionWork(g_stbConnections.Generation(kBox), g_stbConnections.DbBusy(kBox),
                                 g_stbConnections.At(kBox).requestsInFlight);
            g_stbConnections.Reset(kBox);
            g_stbConnections.Sockets().Set(kBox, pairs[next][0]);  // the next connection on the number
            sync.arrive_and_wait();
        }
    });
    // Failures are counted, not asserted in the loop: the two threads need every round.
    int answered = 0;
    int wrong = 0;
    int firstWrong = -1;
    for (int i = 0; i < kRounds; ++i) {
        const int asking = i % 2;
        next = 1 - asking;
        g_stbConnections.Sockets().Set(kBox, pairs[asking][0]);
        work.message = WM_ZOL_STB_MAC_REGISTRATION;
        work.lParam = kBox;
        work.payload = "00:11:22:33:44:55";
        work.generation = g_stbConnections.Generation(kBox).load();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        const std::string got = Waiting(pairs[asking][1]);
        answered += !got.empty();
        const bool right = (got.empty() || got == "#110\r\n") && Waiting(pairs[next][1]).empty() &&
                           g_stbConnections.DbBusy(kBox).load() == 0;
        if (!right && wrong++ == 0) firstWrong = i;
    }
    mainThread.join();
    session.join();
    EXPECT_EQ(wrong, 0) << "first in round " << firstWrong;
    // A refused round logs the empty serial and the handler's database line; a dropped round its drop.
    std::size_t drops = 0;
    const std::vector<std::string> lines = testing_support::ReadLogMessages(dir.path());
    for (const std::string& line : lines) drops += line.find("消息被丢弃") != std::string::npos;
    EXPECT_EQ(drops, static_cast<std::size_t>(kRounds - answered));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kRounds + answered));
    RecordProperty("answered", answered);
    g_stbConnections.Sockets().Invalidate(kBox);
    for (auto& pair : pairs) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
