/*
 * Exercises the socket layer over real loopback connections: listening, connecting, waiting for
 * events, sending, and ending a connection. Tests that need an established connection start from a
 * LoopbackPair, hand its `server` end to the platform calls and let `client` play the peer that
 * writes, reads, stays silent or closes. Where an event is expected, the long limits only bound a
 * failing run; a passing one returns as soon as the event is there.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "loopback_pair.h"
#include "platform/sync.h"

namespace {

using testing_support::LoopbackPair;

TEST(Socket, ListenerOnAFreePortAcceptsWithPeerAddress) {
    platform::SocketHandle listener = platform::OpenListener("127.0.0.1", 0);
    ASSERT_NE(listener, platform::kInvalidSocket);
    // Port 0 lets the system pick a free port, so the number has to be read back before a client
    // can connect to it.
    std::uint16_t port = platform::GetLocalPort(listener);
    ASSERT_NE(port, 0);
    platform::SocketHandle client = platform::ConnectWithTimeout("127.0.0.1", port, 5000);
    ASSERT_NE(client, platform::kInvalidSocket);
    // The connect has succeeded although nobody has accepted yet: the system completes it in the
    // listener's backlog, so the accept event is already due.
    platform::SocketEventResult ready = platform::WaitSocketEvent(listener, true, 5000);
    EXPECT_EQ(ready.event, platform::SocketEvent::kAccept);
    std::string peer;
    platform::SocketHandle accepted = platform::AcceptConnection(listener, &peer);
    ASSERT_NE(accepted, platform::kInvalidSocket);
    EXPECT_EQ(peer, "127.0.0.1");
    // A second listener on the same port is refused while the first listens.
    EXPECT_EQ(platform::OpenListener("127.0.0.1", port), platform::kInvalidSocket);
    platform::CloseSocket(accepted);
    platform::CloseSocket(client);
    platform::CloseSocket(listener);
    // Closing must also reset the caller's variable, so that a stale handle number is not used
    // again.
    EXPECT_EQ(listener, platform::kInvalidSocket);
}

TEST(Socket, ConnectRefusedOrBadAddressFails) {
    platform::SocketHandle listener = platform::OpenListener("127.0.0.1", 0);
    // Opening and closing a listener yields a valid port number that is no longer listened on,
    // without fixing one in the test.
    std::uint16_t port = platform::GetLocalPort(listener);
    platform::CloseSocket(listener);  // nothing listens there now
    EXPECT_EQ(platform::ConnectWithTimeout("127.0.0.1", port, 5000), platform::kInvalidSocket);
    // 300 does not fit in an IPv4 octet, so this fails as an address, not as a refused connection.
    EXPECT_EQ(platform::ConnectWithTimeout("127.0.0.300", port, 5000), platform::kInvalidSocket);
    EXPECT_EQ(platform::ConnectWithTimeout("", port, 5000), platform::kInvalidSocket);
    EXPECT_EQ(platform::OpenListener("not an address", 0), platform::kInvalidSocket);
}

TEST(Socket, WaitSeparatesReadCloseAndTimeout) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // A limit of 0 only looks: nothing has been sent, so the answer is a time-out.
    EXPECT_EQ(platform::WaitSocketEvent(pair.server, false, 0).event, platform::SocketEvent::kTimeout);
    ASSERT_TRUE(testing_support::WriteAllBytes(pair.client, "x"));
    EXPECT_EQ(platform::WaitSocketEvent(pair.server, false, 5000).event, platform::SocketEvent::kRead);
    char c;
    // The byte has to be taken off first. Left unread, it would make the next wait report kRead
    // instead of kClose.
    ASSERT_EQ(platform::ReceiveSome(pair.server, &c, 1), 1);
    pair.CloseClient();
    platform::SocketEventResult closed = platform::WaitSocketEvent(pair.server, false, 5000);
    EXPECT_EQ(closed.event, platform::SocketEvent::kClose);
    // An orderly end by the peer carries no error code.
    EXPECT_EQ(closed.error, 0);
    // No socket: the wait simply times out.
    EXPECT_EQ(platform::WaitSocketEvent(platform::kInvalidSocket, false, 1).event,
              platform::SocketEvent::kTimeout);
}

TEST(Socket, DataBeforeACloseIsReadFirst) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(testing_support::WriteAllBytes(pair.client, "last words"));
    pair.CloseClient();
    EXPECT_EQ(platform::WaitSocketEvent(pair.server, false, 5000).event, platform::SocketEvent::kRead);
    EXPECT_EQ(testing_support::ReadUntilClosed(pair.server), "last words");
    EXPECT_EQ(platform::WaitSocketEvent(pair.server, false, 5000).event, platform::SocketEvent::kClose);
}

TEST(Socket, SendAllWaitsForASlowReader) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // A send buffer this small against a 4 MiB payload forces SendAll to fill it and wait for room
    // many times over.
    int small = 4096;
    ::setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string payload(4 << 20, '\0');
    // As 7 is odd, the pattern passes through all 256 byte values before it repeats; index 37
    // gives 259, stored as 3. Data shifted by anything but a multiple of 256 bytes fails the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    std::string received;
    // The reader needs its own thread, as SendAll cannot finish until someone empties the
    // connection.
    std::thread reader([&] { received = testing_support::ReadBytes(pair.client, payload.size()); });
    EXPECT_EQ(platform::SendAll(pair.server, payload.data(), payload.size(), 20000),
              static_cast<long>(payload.size()));
    reader.join();
    EXPECT_EQ(received, payload);
}

TEST(Socket, SendAllGivesUpWhenThePeerStopsReading) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::string payload(64 << 20, 'x');  // more than both socket buffers hold
    // Cleared first, so that the ETIMEDOUT checked below must come from this call.
    errno = 0;
    // Part of the payload does go out before the buffers fill, yet the result has to be -1 and not
    // a short count.
    EXPECT_EQ(platform::SendAll(pair.server, payload.data(), payload.size(), 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(Socket, SendToAResetPeerFailsWithoutSignal) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // Lingering switched on with a time of zero makes close drop the connection at once instead of
    // ending it in order.
    linger hard{1, 0};
    ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    pair.CloseClient();  // sends a reset
    ASSERT_EQ(platform::WaitSocketEvent(pair.server, false, 5000).event, platform::SocketEvent::kClose);
    // The process survives: no SIGPIPE, only an error.
    long result = 0;
    // A send may still be accepted before the error shows, so up to ten are tried; the loop stops
    // at the first failure.
    for (int i = 0; i < 10 && result >= 0; ++i) result = platform::SendAll(pair.server, "abc", 3, 1000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(platform::SendAll(platform::kInvalidSocket, "abc", 3, 10), -1);
}

TEST(Socket, KeepAliveAndBlockingMode) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_TRUE(platform::SetKeepAlive(pair.server, 10000, 2000));
    // Starts at 0, so the check passes only if the system itself reports the option as on.
    int on = 0;
    socklen_t len = sizeof on;
    ::getsockopt(pair.server, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on, 1);
    EXPECT_TRUE(platform::SetNonBlocking(pair.server, true));
    char c;
    EXPECT_EQ(platform::ReceiveSome(pair.server, &c, 1), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    // With blocking mode restored, only the last argument of the next receive keeps it from
    // waiting for data that never comes.
    EXPECT_TRUE(platform::SetNonBlocking(pair.server, false));
    EXPECT_EQ(platform::ReceiveSome(pair.server, &c, 1, true), -1);  // asked not to wait
}

TEST(Socket, ShutdownWakesAWaitingReader) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    platform::SocketEventResult seen;
    // The shutdown may run before this thread begins to wait. Both orders must give kClose,
    // because a shut-down socket stays that way.
    std::thread waiter([&] { seen = platform::WaitSocketEvent(pair.server, false, 20000); });
    platform::ShutdownSocket(pair.server);
    waiter.join();
    EXPECT_EQ(seen.event, platform::SocketEvent::kClose);
}

// A set wake event ends a wait as its time-out would, long before it: on a connection without
// data, on no socket at all, and while a peer's data waits the event comes second.
TEST(Socket, AWakeEventEndsTheWaitAtOnce) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    for (const int socket : {pair.server, platform::kInvalidSocket}) {
        // Made anew for each round, since a set event cannot be reset.
        platform::PollableEvent wake;
        ASSERT_TRUE(wake.ok());
        platform::SocketEventResult seen;
        // Preset to another value, so that kTimeout can only have come from the wait.
        seen.event = platform::SocketEvent::kFailed;
        std::thread waiter(
            [&] { seen = platform::WaitSocketEvent(socket, false, 600000, false, wake.Descriptor()); });
        wake.Set();
        waiter.join();
        EXPECT_EQ(seen.event, platform::SocketEvent::kTimeout) << socket;
    }
    platform::PollableEvent wake;
    wake.Set();
    ASSERT_TRUE(testing_support::WriteAllBytes(pair.client, "x"));
    EXPECT_EQ(platform::WaitSocketEvent(pair.server, false, 600000, false, wake.Descriptor()).event,
              platform::SocketEvent::kRead);
}

}  // namespace
