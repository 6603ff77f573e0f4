#include "socket_ex.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <string>

#include "loopback_test_util.h"

namespace {

// A connected pair: `ours` is a CSocketEx in non-blocking mode, `peer` a plain descriptor.
struct Pair {
    CSocketEx ours;
    int peer = -1;
    Pair() { loopback::ConnectedPair(ours.m_hSocket, peer); }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// The peer catches up with what `pair.ours` was given (`all`): everything arrives, nothing twice,
// nothing left out, and nothing stays kept.
void ExpectAllArrivesOnceThePeerReads(Pair& pair, const std::string& all) {
    std::string got;
    std::thread reader([&] { loopback::ReadExactly(pair.peer, all.size(), got); });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(loopback::kWaitMs);
    bool flushed = true;
    while (flushed && pair.ours.HasPendingOutput() && std::chrono::steady_clock::now() < until) {
        pollfd p{pair.ours.m_hSocket, POLLOUT, 0};
        ::poll(&p, 1, 100);
        flushed = pair.ours.FlushPending();
    }
    EXPECT_TRUE(flushed);
    EXPECT_FALSE(pair.ours.HasPendingOutput());
    reader.join();
    EXPECT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
}

TEST(SocketEx, SendToAPeerThatDoesNotReadKeepsEveryByteInOrder) {
    Pair pair;
    int small = 65536;
    ::setsockopt(pair.ours.m_hSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string all;
    for (int i = 0; i < 64; ++i) {
        std::string chunk = Pattern(256 * 1024).substr(static_cast<size_t>(i) * 7, 200000);
        ASSERT_TRUE(pair.ours.Send(chunk.data(), chunk.size()));
        all += chunk;
    }
    EXPECT_TRUE(pair.ours.HasPendingOutput());
    ExpectAllArrivesOnceThePeerReads(pair, all);
}

// With a limit on what the kernel holds unsent, what the peer's window cannot take yet waits in
// the connection's output, and still arrives whole and in order once the peer reads.
TEST(SocketEx, WithAnUnsentLimitWhatThePeerCannotTakeWaitsHereAndArrivesInOrder) {
    Pair pair;
    constexpr int kLimit = 16 * 1024;
    ASSERT_TRUE(pair.ours.SetUnsentLimit(kLimit));
    const std::string pattern = Pattern(256 * 1024);
    std::string all;
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(pair.ours.Send(pattern.data() + i, pattern.size() - i));
        all.append(pattern, static_cast<size_t>(i), std::string::npos);
    }
    EXPECT_TRUE(pair.ours.HasPendingOutput());
    // The kernel holds at most the limit and the segment it was filling when it got there.
    int unsent = -1;
    ASSERT_EQ(::ioctl(pair.ours.m_hSocket, SIOCOUTQNSD, &unsent), 0);
    EXPECT_LE(unsent, kLimit + 128 * 1024);
    ExpectAllArrivesOnceThePeerReads(pair, all);
}

TEST(SocketEx, SendAfterThePeerResetFailsWithoutKillingTheProcess) {
    Pair pair;
    linger hard{1, 0};
    ::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(pair.peer);
    pair.peer = -1;
    std::string data(1000, 'x');
    // The first send may still be taken; the reset then shows on a later one.
    bool ok = true;
    for (int i = 0; i < 50 && ok; ++i) {
        ok = pair.ours.Send(data.data(), data.size());
        if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(pair.ours.SendFailed());
    EXPECT_FALSE(pair.ours.Send(data.data(), data.size()));
}

TEST(SocketEx, SendOfNothingLeavesTheActivityStamp) {
    Pair pair;
    pair.ours.m_dwLastActivity = 12345;
    EXPECT_TRUE(pair.ours.Send("", 0));
    EXPECT_EQ(pair.ours.m_dwLastActivity, 12345u);
}

TEST(SocketEx, CloseTwiceAndFailedAcceptChangeNothing) {
    CSocketEx listener;
    uint16_t port = 0;
    listener.m_hSocket = loopback::Listen(port);
    listener.SetNonBlocking();
    CSocketEx socket;
    EXPECT_FALSE(socket.Accept(listener));  // nothing waiting
    EXPECT_EQ(socket.m_hSocket, -1);
    EXPECT_TRUE(listener.Close());
    EXPECT_EQ(listener.m_hSocket, -1);
    EXPECT_TRUE(listener.Close());
}

TEST(SocketEx, ReceiveTellsWhatIsStillWaitingOnceAskedTo) {
    Pair pair;
    char buffer[1000];
    int waiting = 5;
    // Nothing there: the read does not wait.
    EXPECT_EQ(pair.ours.Receive(buffer, sizeof buffer, waiting), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_TRUE(loopback::SendAll(pair.peer, Pattern(1000)));
    pollfd p{pair.ours.m_hSocket, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, loopback::kWaitMs), 1);
    // Not asked: the count is unknown.
    ASSERT_EQ(pair.ours.Receive(buffer, 100, waiting), 100);
    EXPECT_EQ(waiting, -1);
    ASSERT_TRUE(pair.ours.SetReportWaiting());
    ASSERT_TRUE(loopback::WaitFor([&] {
        int queued = 0;
        ::ioctl(pair.ours.m_hSocket, FIONREAD, &queued);
        return queued == 900;
    }));
    std::string got(buffer, 100);
    ASSERT_EQ(pair.ours.Receive(buffer, 300, waiting), 300);
    EXPECT_EQ(waiting, 600);
    got.append(buffer, 300);
    ASSERT_EQ(pair.ours.Receive(buffer, sizeof buffer, waiting), 600);
    EXPECT_EQ(waiting, 0);
    got.append(buffer, 600);
    EXPECT_TRUE(got == Pattern(1000));
    // The end of the stream reads as nothing.
    ::close(pair.peer);
    pair.peer = -1;
    ASSERT_EQ(::poll(&p, 1, loopback::kWaitMs), 1);
    EXPECT_EQ(pair.ours.Receive(buffer, sizeof buffer, waiting), 0);
}

TEST(SocketEx, EverySocketHasItsOwnLogIdentity) {
    CSocketEx a, b;
    EXPECT_NE(a.m_nId, b.m_nId);
}

TEST(SocketEx, ConnectToAPortWithoutListenerFailsWhenFinished) {
    uint16_t port = 0;
    int listener = loopback::Listen(port);
    ::close(listener);  // the port is free now: nobody answers there
    CSocketEx socket;
    socket.m_hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    bool inProgress = false;
    bool started = socket.StartConnect("127.0.0.1", port, inProgress);
    if (started && inProgress) {
        pollfd p{socket.m_hSocket, POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, loopback::kWaitMs), 1);
        EXPECT_FALSE(socket.FinishConnect());
    } else {
        EXPECT_FALSE(started);
    }
}

}  // namespace
