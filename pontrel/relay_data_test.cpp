// The browser side of the data path, driven by hand: one browser connection (a real loopback TCP
// socket) and its target, whose socket is one end of a packet pair so that every system call that
// sends to the target arrives as one packet of its own. OnReceive is called directly, once the
// browser's bytes wait in the kernel; no poll thread runs.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "agent_server.h"
#include "loopback_test_util.h"

namespace {

using testutil::MaskedFrame;

// The read piece of the data path, and what a read of the browser takes at most: a little more,
// so that a few messages just over a piece come in one read.
constexpr size_t kPiece = 256 * 1024;
constexpr size_t kBrowserRead = kPiece + 4096;

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xFF);
    return s;
}

class BrowserReads : public ::testing::Test {
protected:
    void SetUp() override {
        // The browser's socket is the accepting end; a large receive buffer lets a whole burst wait.
        uint16_t port = 0;
        int listener = loopback::Listen(port);
        ASSERT_GE(listener, 0);
        int large = 4 * 1024 * 1024;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
        m_client = loopback::Connect(port);
        ASSERT_GE(m_client, 0);
        ::setsockopt(m_client, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        m_browser.m_hSocket = loopback::AcceptOne(listener);
        ::close(listener);
        ASSERT_GE(m_browser.m_hSocket, 0);
        ASSERT_TRUE(m_browser.SetNonBlocking());
        ASSERT_EQ(server.OnAccept(&m_browser, nullptr), KeepConnection);
        m_record = RecordOf(&m_browser);
        ASSERT_NE(m_record, nullptr);
        // The opening request as the parser takes it; the pair is then linked as an open relay.
        std::string request = testutil::Rfc6455Request();
        ASSERT_EQ(m_record->wsParse.ParsePartsInPlace(reinterpret_cast<uint8_t*>(request.data()),
                                                      static_cast<uint32_t>(request.size())),
                  request.size());
        ASSERT_EQ(m_record->wsParse.nState, WebSocketParseHandshake);
        m_record->Enter(RelayOpen);

        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        m_target.m_hSocket = pair[0];
        m_packets = pair[1];
        ::setsockopt(m_target.m_hSocket, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        ASSERT_TRUE(m_target.SetNonBlocking());
        m_targetRecord = new RelayConnectionInfo;
        m_targetRecord->nEncoding = RelayBinary;
        m_targetRecord->pPeer = &m_browser;
        m_targetRecord->Enter(RelayOpen);
        m_target.m_pUserData = m_targetRecord;
        m_record->pPeer = &m_target;
    }
    void TearDown() override {
        server.OnDiscard(&m_browser);
        delete m_targetRecord;
        m_target.m_pUserData = nullptr;
        if (m_client >= 0) ::close(m_client);
        if (m_packets >= 0) ::close(m_packets);
    }

    // Sends `bytes` from the browser's end and waits until they all wait in the relay's kernel.
    void Arrive(const std::string& bytes) {
        const int before = Waiting();
        ASSERT_TRUE(loopback::SendAll(m_client, bytes));
        ASSERT_TRUE(loopback::WaitFor([&] { return Waiting() == before + static_cast<int>(bytes.size()); }))
            << Waiting() << " of " << before + bytes.size() << " bytes arrived";
    }
    int Waiting() {
        int n = -1;
        ::ioctl(m_browser.m_hSocket, FIONREAD, &n);
        return n;
    }
    // The packets the target got so far: one for each system call that sent to it.
    std::vector<std::string> Packets() {
        std::vector<std::string> packets;
        std::string buffer(8 * 1024 * 1024, '\0');
        for (;;) {
            ssize_t n = ::recv(m_packets, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) break;
            EXPECT_LE(static_cast<size_t>(n), buffer.size());
            packets.emplace_back(buffer.data(), static_cast<size_t>(n));
        }
        return packets;
    }
    static std::string Joined(const std::vector<std::string>& packets) {
        std::string all;
        for (const auto& p : packets) all += p;
        return all;
    }
    static std::vector<size_t> Sizes(const std::vector<std::string>& packets) {
        std::vector<size_t> sizes;
        for (const auto& p : packets) sizes.push_back(p.size());
        return sizes;
    }
    // Binary messages as a browser sends them, and their payloads one after another.
    static std::string Messages(int count, size_t size, std::string& payloads) {
        std::string frames;
        payloads.clear();
        for (int i = 0; i < count; ++i) {
            std::string payload = Pattern(size, static_cast<unsigned>(i));
            frames += MaskedFrame(0x82, payload);
            payloads += payload;
        }
        return frames;
    }

    CAgentServer server;
    CSocketEx m_browser;
    CSocketEx m_target;
    RelayConnectionInfo* m_record = nullptr;
    RelayConnectionInfo* m_targetRecord = nullptr;
    int m_client = -1;
    int m_packets = -1;
};

// Four 64 KiB messages are a few bytes more than a piece: the read takes them all, and they go
// to the target whole, in one send.
TEST_F(BrowserReads, MessagesAFewBytesOverAReadGoToTheTargetInOneSend) {
    std::string payloads;
    const std::string frames = Messages(4, 65536, payloads);
    ASSERT_GT(frames.size(), kPiece);
    ASSERT_LE(frames.size(), kBrowserRead);
    Arrive(frames);
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    const auto packets = Packets();
    EXPECT_EQ(Sizes(packets), std::vector<size_t>{payloads.size()});
    EXPECT_TRUE(Joined(packets) == payloads);
    EXPECT_EQ(Waiting(), 0);
    EXPECT_TRUE(m_record->arrReceived.ReadableBytes() == 0);
}

// The rest of the last message has not come yet: what came goes at once, the rest when it comes.
TEST_F(BrowserReads, AMessageWhoseRestIsStillOnItsWayGoesInTwoPieces) {
    std::string payloads;
    const std::string frames = Messages(4, 65536, payloads);
    const size_t short_by = frames.size() - kPiece;
    Arrive(frames.substr(0, kPiece));
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    auto packets = Packets();
    EXPECT_EQ(Sizes(packets), std::vector<size_t>{payloads.size() - short_by});
    Arrive(frames.substr(kPiece));
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    const auto rest = Packets();
    EXPECT_EQ(Sizes(rest), std::vector<size_t>{short_by});
    packets.insert(packets.end(), rest.begin(), rest.end());
    EXPECT_TRUE(Joined(packets) == payloads);
}

// Only part of the rest is there: that part joins the read, the remainder follows later.
TEST_F(BrowserReads, PartOfTheRestJoinsTheReadAndTheRemainderFollows) {
    std::string payloads;
    const std::string frames = Messages(4, 65536, payloads);
    // Without the kernel's count of waiting bytes a read shorter than it asked for ends the
    // reading.
    int off = 0;
    ASSERT_EQ(::setsockopt(m_browser.m_hSocket, IPPROTO_TCP, TCP_INQ, &off, sizeof off), 0);
    Arrive(frames.substr(0, kPiece + 20));
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    auto packets = Packets();
    EXPECT_EQ(Sizes(packets), std::vector<size_t>{payloads.size() - (frames.size() - kPiece - 20)});
    EXPECT_EQ(Waiting(), 0);
    Arrive(frames.substr(kPiece + 20));
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    const auto rest = Packets();
    packets.insert(packets.end(), rest.begin(), rest.end());
    EXPECT_TRUE(Joined(packets) == payloads);
}

// With the kernel's count too: the bytes of the rest that came join the read and its one send,
// the kernel says nothing more waits, and the remainder follows with the next read.
TEST_F(BrowserReads, APartialRestJoinsTheReadWhenTheKernelCountsIt) {
    std::string payloads;
    const std::string frames = Messages(4, 65536, payloads);
    Arrive(frames.substr(0, kPiece + 20));
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    auto packets = Packets();
    EXPECT_EQ(Sizes(packets), std::vector<size_t>{payloads.size() - (frames.size() - kPiece - 20)});
    EXPECT_EQ(Waiting(), 0);
    Arrive(frames.substr(kPiece + 20));
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    const auto rest = Packets();
    packets.insert(packets.end(), rest.begin(), rest.end());
    EXPECT_TRUE(Joined(packets) == payloads);
}

// A ping behind the messages is answered after the messages went to the target, in order.
TEST_F(BrowserReads, APingBehindTheCompletedMessagesIsAnswered) {
    std::string payloads;
    const std::string frames =
        Messages(4, 65536, payloads) + MaskedFrame(0x89, "ok") + MaskedFrame(0x82, "tail");
    Arrive(frames);
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    const auto packets = Packets();
    EXPECT_EQ(Sizes(packets), (std::vector<size_t>{payloads.size(), 4}));
    EXPECT_TRUE(Joined(packets) == payloads + "tail");
    std::string pong;
    ASSERT_TRUE(loopback::ReadExactly(m_client, 4, pong));
    EXPECT_EQ(pong, std::string("\x8A\x02ok", 4));
}

// The browser ends its stream right behind the messages: they all reach the target, then the
// connection is given up on the next read.
TEST_F(BrowserReads, TheEndOfTheStreamBehindCompletedMessagesComesAfterThem) {
    std::string payloads;
    const std::string frames = Messages(4, 65536, payloads);
    Arrive(frames);
    ::shutdown(m_client, SHUT_WR);
    ConnectionVerdict verdict = server.OnReceive(&m_browser, 0);
    if (verdict == KeepConnection) {
        pollfd p{m_browser.m_hSocket, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, loopback::kWaitMs), 1);
        verdict = server.OnReceive(&m_browser, 0);
    }
    EXPECT_EQ(verdict, GiveUpConnection);
    const auto packets = Packets();
    EXPECT_EQ(Sizes(packets), std::vector<size_t>{payloads.size()});
    EXPECT_TRUE(Joined(packets) == payloads);
}

// Without the kernel's count, a read that took all it asked for is followed by another, which
// finds the end of the stream: what came is sent, then the connection is given up.
TEST_F(BrowserReads, TheEndOfTheStreamInPlaceOfTheRestGivesUpAfterSending) {
    int off = 0;
    ASSERT_EQ(::setsockopt(m_browser.m_hSocket, IPPROTO_TCP, TCP_INQ, &off, sizeof off), 0);
    std::string payloads;
    const std::string frames = Messages(5, 65536, payloads);
    Arrive(frames.substr(0, kBrowserRead));
    ::shutdown(m_client, SHUT_WR);
    // The end of the stream has come behind the bytes.
    ASSERT_TRUE(loopback::WaitFor([&] {
        pollfd p{m_browser.m_hSocket, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    }));
    EXPECT_EQ(server.OnReceive(&m_browser, 0), GiveUpConnection);
    const auto packets = Packets();
    EXPECT_EQ(Sizes(packets), std::vector<size_t>{payloads.size() - (frames.size() - kBrowserRead)});
    EXPECT_TRUE(Joined(packets) == payloads.substr(0, packets.empty() ? 0 : packets[0].size()));
}

// A frame longer than a read goes to the target as it is read, a send for each read.
TEST_F(BrowserReads, AFrameLongerThanAReadGoesOnAsItIsRead) {
    std::string payloads;
    const std::string frames = Messages(1, 300000, payloads);
    Arrive(frames);
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), kBrowserRead - 14);
    EXPECT_TRUE(Joined(packets) == payloads);
    EXPECT_EQ(Waiting(), 0);
}

// A target that cannot take the messages stops the reading: they wait for it, the further
// messages in the kernel, and all arrive in order once it catches up.
TEST_F(BrowserReads, ATargetHeldBackStopsTheReadingUntilItCatchesUp) {
    std::string payloads;
    const std::string frames = Messages(8, 65536, payloads);
    // Two packets nobody has read yet fill what the target's end may hold.
    int small = 150000;
    ::setsockopt(m_target.m_hSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string filler(140000, 'f');
    ASSERT_EQ(::send(m_target.m_hSocket, filler.data(), filler.size(), MSG_DONTWAIT), ssize_t(filler.size()));
    ASSERT_EQ(::send(m_target.m_hSocket, filler.data(), filler.size(), MSG_DONTWAIT), ssize_t(filler.size()));
    Arrive(frames);
    EXPECT_EQ(server.OnReceive(&m_browser, 0), KeepConnection);
    EXPECT_TRUE(m_target.HasPendingOutput());
    EXPECT_FALSE(server.CanReceive(&m_browser));
    // One read; what is behind it waits in the kernel.
    EXPECT_EQ(Waiting(), static_cast<int>(frames.size() - kBrowserRead));
    std::vector<std::string> packets;
    ASSERT_TRUE(loopback::WaitFor([&] {
        auto more = Packets();
        packets.insert(packets.end(), more.begin(), more.end());
        if (m_target.HasPendingOutput() && !m_target.FlushPending()) return false;
        if (server.CanReceive(&m_browser) && Waiting() > 0) server.OnReceive(&m_browser, 0);
        return Joined(packets).size() == 2 * filler.size() + payloads.size();
    }));
    EXPECT_TRUE(Joined(packets) == filler + filler + payloads);
}

}  // namespace
