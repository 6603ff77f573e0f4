#include "agent_server.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_test_util.h"
#include "relay_environment.h"

namespace {

using testutil::MaskedFrame;

std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        server.HandshakeTimeoutMs = 5000;
        ASSERT_TRUE(server.Listen(0));
    }
    void TearDown() override {
        for (int fd : m_clients) ::close(fd);
        server.Close();
    }
    RelayEnvironment LogToThisTest() {
        RelayEnvironment environment;
        environment.logSink = [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(m_logLock);
            m_log.push_back(line);
        };
        return environment;
    }

    int Client() {
        int fd = loopback::Connect(server.m_wPort);
        m_clients.push_back(fd);
        return fd;
    }
    // Sends the request and reads the answer up to its blank line (and 16 bytes more for hixie-76).
    bool Open(int fd, const std::string& request, std::string& answer, bool hixie = false) {
        if (!loopback::SendAll(fd, request)) return false;
        answer.clear();
        std::string one;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            if (!loopback::ReadExactly(fd, 1, one)) return false;
            answer += one;
        }
        if (hixie) {
            if (!loopback::ReadExactly(fd, 16, one)) return false;
            answer += one;
        }
        return answer.rfind("HTTP/1.1 101", 0) == 0;
    }
    std::string Resource(uint16_t port, const char* encoding = "binary") {
        return "/agent?target=127.0.0.1:" + std::to_string(port) + "&encoding=" + encoding;
    }
    bool Logged(const std::string& text) {
        return loopback::WaitFor([&] {
            std::lock_guard<std::mutex> hold(m_logLock);
            for (const auto& line : m_log)
                if (line.find(text) != std::string::npos) return true;
            return false;
        });
    }

    std::mutex m_logLock;
    std::vector<std::string> m_log;
    // Installed before the server runs and put back after it has stopped.
    ScopedRelayEnvironment m_environment{LogToThisTest()};
    CAgentServer server;
    std::vector<int> m_clients;
};

TEST_F(Relay, HexTextFramesTheTargetsBytesAsUpperCaseDigits) {
    loopback::Target target([](int fd) {
        loopback::SendAll(fd, Bytes({0x41, 0x0F}));
        std::string rest;
        loopback::ReadToEnd(fd, rest);
    });
    int browser = Client();
    std::string answer, frame;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port(), "hextext")), answer));
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    ASSERT_TRUE(loopback::ReadExactly(browser, 6, frame));
    EXPECT_EQ(frame, Bytes({0x81, 0x04}) + "410F");
}

TEST_F(Relay, DataFramesGoToTheTargetAndItsBytesComeBackAsFrames) {
    std::atomic<bool> stop{false};
    loopback::Target target([&](int fd) { loopback::Echo(fd, stop); });
    int browser = Client();
    std::string answer;
    // The request and the first frames arrive in one piece: the frames reach the new target.
    std::string first = MaskedFrame(0x82, "abc");
    std::string fragmented = MaskedFrame(0x01, "de") + MaskedFrame(0x89, "p") + MaskedFrame(0x80, "f");
    ASSERT_TRUE(
        loopback::SendAll(browser, testutil::Rfc6455Request(Resource(target.Port())) + first + fragmented));
    std::string one;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        ASSERT_TRUE(loopback::ReadExactly(browser, 1, one));
        answer += one;
    }
    // Echoed bytes come back as binary frames, in whatever pieces the target's reads had; the
    // pong may come before or between them.
    std::string payload, pong;
    while (payload.size() < 6) {
        std::string head, body;
        ASSERT_TRUE(loopback::ReadExactly(browser, 2, head));
        ASSERT_TRUE(loopback::ReadExactly(browser, static_cast<uint8_t>(head[1]), body));
        if (static_cast<uint8_t>(head[0]) == 0x8A) {
            pong = body;
        } else {
            EXPECT_EQ(static_cast<uint8_t>(head[0]), 0x82);
            payload += body;
        }
    }
    EXPECT_EQ(payload, "abcdef");
    if (pong.empty()) {
        std::string head;
        ASSERT_TRUE(loopback::ReadExactly(browser, 3, head));
        EXPECT_EQ(head, Bytes({0x8A, 0x01}) + "p");
    } else {
        EXPECT_EQ(pong, "p");
    }
    stop = true;
}

struct GenerationCase {
    const char* name;
    bool hixie;
    std::string closeFrame;
};

class RelayTargetCloses : public Relay, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(RelayTargetCloses, TheBrowserGetsTheCloseFrameOfItsGenerationAndStaysOpen) {
    const GenerationCase& c = GetParam();
    loopback::Target target([](int) {});  // closes at once
    int browser = Client();
    std::string answer, got;
    std::string request = c.hixie ? loopback::Hixie76Request(Resource(target.Port(), "text"))
                                  : testutil::Rfc6455Request(Resource(target.Port(), "text"));
    ASSERT_TRUE(Open(browser, request, answer, c.hixie));
    if (c.hixie) {
        EXPECT_EQ(answer.substr(answer.size() - 16), "8jKS'y:G*Co,Wxa-");
    }
    ASSERT_TRUE(loopback::ReadExactly(browser, 2, got));
    EXPECT_EQ(got, c.closeFrame);
    EXPECT_TRUE(loopback::StaysQuiet(browser, 100));
}

INSTANTIATE_TEST_SUITE_P(Generations, RelayTargetCloses,
                         ::testing::Values(GenerationCase{"rfc6455", false, Bytes({0x88, 0x00})},
                                           GenerationCase{"hixie76", true, Bytes({0xFF, 0x00})}),
                         [](const auto& info) { return std::string(info.param.name); });

// After the close frame that tells a browser its target is gone, the browser is closed within
// the close limit whether or not it answers, even when it never reads at all.
TEST_F(Relay, ABrowserThatNeverReadsIsClosedWithinTheCloseLimitAfterItsTargetWentAway) {
    server.DrainTimeoutMs = 300;
    loopback::Target target([](int fd) { loopback::SendAll(fd, "hi"); });  // then closes
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    // The frame and the close frame wait unread in this socket; the relay's end of the stream
    // shows without reading.
    const auto start = std::chrono::steady_clock::now();
    pollfd ended{browser, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&ended, 1, loopback::kWaitMs), 1);
    EXPECT_TRUE(ended.revents & POLLRDHUP);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, Bytes({0x82, 0x02}) + "hi" + Bytes({0x88, 0x00}));
    EXPECT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 0; }));
}

TEST_F(Relay, ABrowserThatReadsButNeverAnswersTheCloseIsClosedWithinTheCloseLimit) {
    server.DrainTimeoutMs = 300;
    loopback::Target target([](int) {});  // closes at once
    int browser = Client();
    std::string answer, frame, rest;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::ReadExactly(browser, 2, frame));
    EXPECT_EQ(frame, Bytes({0x88, 0x00}));
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, "");
}

TEST_F(Relay, ABrowserThatAnswersTheCloseIsClosedWithNothingMore) {
    server.DrainTimeoutMs = 60000;  // longer than any wait here: only the answer can end it
    loopback::Target target([](int) {});
    int browser = Client();
    std::string answer, frame, rest;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::ReadExactly(browser, 2, frame));
    ASSERT_TRUE(loopback::SendAll(browser, MaskedFrame(0x88, "")));
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, "") << "no echo of an answer to the relay's own close";
}

// A browser whose socket is full when its target is reset: the close frame cannot even be handed
// to the kernel. At the close limit the relay resets the connection, which the browser sees
// without reading a byte.
TEST_F(Relay, ABrowserThatNeverReadsIsResetAtTheCloseLimitWhenItsBytesCannotGoOut) {
    server.DrainTimeoutMs = 300;
    std::atomic<bool> reset{false};
    loopback::Target target([&](int fd) {
        // Until the relay stops taking bytes (its browser reads nothing), then a reset.
        loopback::SendUntilHeldBack(fd, std::string(1 << 20, 'z'));
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        reset = true;
    });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::WaitFor([&] { return reset.load(); }));
    pollfd broken{browser, 0, 0};  // errors and hang-ups are reported whatever is asked for
    ASSERT_EQ(::poll(&broken, 1, loopback::kWaitMs), 1);
    EXPECT_TRUE(broken.revents & (POLLERR | POLLHUP));
    EXPECT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 0; }));
}

// A target that never reads, whose browser has gone: what is still kept for it is given the
// drain limit, then the target is reset.
TEST_F(Relay, ATargetThatNeverReadsIsResetAtTheDrainLimitAfterItsBrowserWentAway) {
    server.DrainTimeoutMs = 300;
    std::atomic<int> targetFd{-1};
    std::atomic<bool> done{false};
    loopback::Target target([&](int fd) {
        targetFd = fd;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::WaitFor([&] { return targetFd >= 0; }));
    // Frames until the relay holds the browser back, then the browser is reset.
    loopback::SendUntilHeldBack(browser, MaskedFrame(0x82, std::string(60000, 'q')));
    linger abort{1, 0};
    ::setsockopt(browser, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(browser);
    m_clients.clear();
    pollfd broken{targetFd, 0, 0};
    ASSERT_EQ(::poll(&broken, 1, loopback::kWaitMs), 1);
    EXPECT_TRUE(broken.revents & (POLLERR | POLLHUP));
    EXPECT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 0; }));
    done = true;
}

TEST_F(Relay, ABrowserThatClosesEndsItsTargetWithNothingSent) {
    std::string targetGot;
    std::atomic<bool> targetEnded{false};
    loopback::Target target([&](int fd) { targetEnded = loopback::ReadToEnd(fd, targetGot); });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::WaitFor([&] { return target.Accepted() == 1; }));
    ::close(browser);
    m_clients.clear();
    EXPECT_TRUE(loopback::WaitFor([&] { return targetEnded.load(); }));
    EXPECT_EQ(targetGot, "");
}

TEST_F(Relay, ACloseFrameIsEchoedWhenThereIsATargetAndEndsTheConnection) {
    loopback::Target target([](int fd) {
        std::string rest;
        loopback::ReadToEnd(fd, rest);
    });
    int browser = Client();
    std::string answer, rest;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::SendAll(browser, MaskedFrame(0x88, Bytes({0x03, 0xE8}) + "bye")));
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, Bytes({0x88, 0x05, 0x03, 0xE8}) + "bye");
}

struct RefusalCase {
    const char* name;
    std::string sent;        // after the TCP connect
    std::string answerHead;  // what the answer begins with; empty: no bytes at all
    std::string logged;      // a text the log must hold; empty: none expected
};

class RelayRefuses : public Relay, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RelayRefuses, ARequestThatCannotBeServedIsAnsweredAndClosed) {
    const RefusalCase& c = GetParam();
    int browser = Client();
    ASSERT_TRUE(loopback::SendAll(browser, c.sent));
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    if (c.answerHead.empty()) {
        EXPECT_EQ(rest, "");
    } else {
        EXPECT_EQ(rest.substr(0, c.answerHead.size()), c.answerHead);
    }
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(c.logged));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayRefuses,
    ::testing::Values(
        RefusalCase{"invalid_uri", testutil::Rfc6455Request("/x/agent?target=127.0.0.1:7"), "",
                    "] Invalid URIs[/x/agent?target=127.0.0.1:7]!"},
        RefusalCase{"any_address_target", testutil::Rfc6455Request("/agent?target=0.0.0.0:7"), "",
                    "] Invalid URIs[/agent?target=0.0.0.0:7]!"},
        RefusalCase{"control_bytes_in_the_uri_are_escaped_in_the_log",
                    testutil::Rfc6455Request("/agent?target=1.2.3.4:\x1b[2J"), "",
                    "Invalid URIs[/agent?target=1.2.3.4:\\x1B[2J]!"},
        RefusalCase{"no_upgrade",
                    "GET /agent?target=127.0.0.1:7 HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: a\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n",
                    "HTTP/1.1 400", ""},
        RefusalCase{"unsupported_version",
                    "GET /agent?target=127.0.0.1:7 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: a\r\nSec-WebSocket-Version: 9\r\n\r\n",
                    "HTTP/1.1 426", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Target spellings: only four decimal parts are relayed; what other readers of the text would take
// for another address (or for none) is refused like any bad target, and nothing is connected.
struct SpellingCase {
    const char* name;
    std::string host;
    bool relayed;
    friend void PrintTo(const SpellingCase& c, std::ostream* out) { *out << c.name; }
};

class RelayTargetSpellings : public Relay, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(RelayTargetSpellings, OnlyFourDecimalPartsAreConnected) {
    const SpellingCase& c = GetParam();
    loopback::Target target([](int fd) {
        std::string rest;
        loopback::ReadToEnd(fd, rest);
    });
    int browser = Client();
    const std::string resource =
        "/agent?target=" + c.host + ":" + std::to_string(target.Port()) + "&encoding=binary";
    ASSERT_TRUE(loopback::SendAll(browser, testutil::Rfc6455Request(resource)));
    std::string got;
    if (c.relayed) {
        ASSERT_TRUE(loopback::ReadExactly(browser, 12, got));
        EXPECT_EQ(got, "HTTP/1.1 101");
        EXPECT_TRUE(loopback::WaitFor([&] { return target.Accepted() == 1; }));
    } else {
        EXPECT_TRUE(loopback::ReadToEnd(browser, got));
        EXPECT_EQ(got, "");
        EXPECT_TRUE(Logged("] Invalid URIs[" + resource + "]!"));
        EXPECT_EQ(target.Accepted(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayTargetSpellings,
                         ::testing::Values(SpellingCase{"dotted_decimal", "127.0.0.1", true},
                                           SpellingCase{"leading_zeros_are_decimal", "127.000.000.001", true},
                                           SpellingCase{"two_parts", "127.1", false},
                                           SpellingCase{"three_parts", "127.0.1", false},
                                           SpellingCase{"octal_part", "0177.0.0.1", false},
                                           SpellingCase{"hexadecimal_part", "0x7f.0.0.1", false},
                                           SpellingCase{"one_decimal_number", "2130706433", false},
                                           SpellingCase{"one_hexadecimal_number", "0x7F000001", false},
                                           SpellingCase{"trailing_blank", "127.0.0.1 ", false},
                                           SpellingCase{"five_parts", "127.0.0.1.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Close frames and opcodes that RFC 6455 refuses fail the connection with their close code; the
// connection ends after it and so does its target.
struct FailCase {
    std::string name;
    std::string frame;
    std::string answer;
    std::string logged;  // empty: no line expected
    friend void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<FailCase> FailCases() {
    std::vector<FailCase> cases;
    const std::string protocolError = Bytes({0x88, 0x02, 0x03, 0xEA}),
                      invalidData = Bytes({0x88, 0x02, 0x03, 0xEF});
    cases.push_back({"close_of_one_byte", MaskedFrame(0x88, Bytes({0x03})), protocolError, ""});
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535})
        cases.push_back({"close_code_" + std::to_string(code),
                         MaskedFrame(0x88, Bytes({code >> 8, code & 0xFF}) + "x"), protocolError, ""});
    cases.push_back(
        {"close_reason_not_utf8", MaskedFrame(0x88, Bytes({0x03, 0xE8, 'o', 'k', 0xFF})), invalidData, ""});
    cases.push_back(
        {"close_reason_overlong", MaskedFrame(0x88, Bytes({0x03, 0xE8, 0xC0, 0xAF})), invalidData, ""});
    cases.push_back({"close_reason_surrogate", MaskedFrame(0x88, Bytes({0x03, 0xE8, 0xED, 0xA0, 0x80})),
                     invalidData, ""});
    cases.push_back(
        {"close_reason_cut_off", MaskedFrame(0x88, Bytes({0x03, 0xE8, 0xE2, 0x82})), invalidData, ""});
    for (int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15})
        cases.push_back({"opcode_" + std::to_string(opcode),
                         MaskedFrame(static_cast<std::uint8_t>(0x80 | opcode), "x"), protocolError,
                         "] Unexpected opcode[" + std::to_string(opcode) + "]."});
    cases.push_back({"opcode_3_not_final", MaskedFrame(0x03, "x"), protocolError, "] Unexpected opcode[3]."});
    // Sendable ones are echoed, whatever their range.
    for (int code : {1000, 1001, 1003, 1007, 1011, 1012, 1014, 3000, 4999}) {
        const std::string body = Bytes({code >> 8, code & 0xFF}) + "r\xC3\xA9";
        cases.push_back({"close_code_" + std::to_string(code) + "_is_echoed", MaskedFrame(0x88, body),
                         Bytes({0x88, static_cast<int>(body.size())}) + body, ""});
    }
    return cases;
}

class RelayFails : public Relay, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RelayFails, AFrameTheProtocolRefusesEndsTheConnectionWithItsCode) {
    const FailCase& c = GetParam();
    std::atomic<bool> targetEnded{false};
    loopback::Target target([&](int fd) {
        std::string rest;
        targetEnded = loopback::ReadToEnd(fd, rest);
    });
    int browser = Client();
    std::string answer, rest;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::WaitFor([&] { return target.Accepted() == 1; }));
    ASSERT_TRUE(loopback::SendAll(browser, c.frame));
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, c.answer);
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(c.logged));
    }
    EXPECT_TRUE(loopback::WaitFor([&] { return targetEnded.load(); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayFails, ::testing::ValuesIn(FailCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Relay, AnUnmaskedFrameClosesWith1002) {
    std::atomic<bool> stop{false};
    loopback::Target target([&](int fd) { loopback::Echo(fd, stop); });
    int browser = Client();
    std::string answer, rest;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    ASSERT_TRUE(loopback::SendAll(browser, Bytes({0x82, 0x02}) + "hi"));
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, Bytes({0x88, 0x02, 0x03, 0xEA}));
    stop = true;
}

TEST_F(Relay, ARefusedTargetGetsNoAnswerAndIsLogged) {
    const loopback::HeldPort refusing;  // held for the test, and nobody listens there
    const uint16_t port = refusing.port();
    ASSERT_NE(port, 0);
    int browser = Client();
    ASSERT_TRUE(loopback::SendAll(browser, testutil::Rfc6455Request(Resource(port))));
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(Logged(
        "] Cannot create socket or connect to the third part[127.0.0.1:" + std::to_string(port) + "]!"));
}

TEST_F(Relay, ATargetThatNeverAnswersTheConnectTimesOut) {
    server.ConnectTimeoutMs = 300;
    // A listener whose queue is full drops further connection attempts: they neither succeed nor fail.
    uint16_t port = 0;
    int full = loopback::Listen(port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // The queue is full once the first attempt is established: a later one then stays under way.
    pollfd first{fillers[0], POLLOUT, 0};
    ASSERT_EQ(::poll(&first, 1, loopback::kWaitMs), 1);
    pollfd later{fillers[3], POLLOUT, 0};
    ASSERT_EQ(::poll(&later, 1, 0), 0);
    int browser = Client();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loopback::SendAll(browser, testutil::Rfc6455Request(Resource(port))));
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_EQ(rest, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_TRUE(Logged("] Cannot create socket or connect to the third part[127.0.0.1:"));
    for (int fd : fillers) ::close(fd);
    ::close(full);
}

TEST_F(Relay, AHandshakeThatDoesNotCompleteInTimeIsClosed) {
    server.HandshakeTimeoutMs = 200;
    int browser = Client();
    ASSERT_TRUE(loopback::SendAll(browser, "GET /agent?target=127.0.0.1:7 HTTP/1.1\r\n"));
    auto start = std::chrono::steady_clock::now();
    std::string rest;
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

struct PendingCase {
    const char* name;
    size_t unparsed;
    bool closes;
};

class RelayPendingLimit : public Relay, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(RelayPendingLimit, MoreThanAMillionUnparsedBytesClose) {
    const PendingCase& c = GetParam();
    std::atomic<bool> stop{false};
    loopback::Target target([&](int fd) { loopback::Echo(fd, stop); });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, loopback::Hixie76Request(Resource(target.Port(), "text")), answer, true));
    // A hixie-76 text frame whose end never comes: all of it waits unparsed.
    std::string open(c.unparsed, 'a');
    open[0] = '\0';
    ASSERT_TRUE(loopback::SendAll(browser, open));
    if (c.closes) {
        std::string rest;
        EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
        EXPECT_TRUE(Logged("] Received message exceed 1000000!"));
    } else {
        EXPECT_TRUE(loopback::StaysQuiet(browser, 300));
    }
    stop = true;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayPendingLimit,
                         ::testing::Values(PendingCase{"one_million_stay", 1000000, false},
                                           PendingCase{"one_more_closes", 1000001, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the relay's socket at the other end of `fd` holds unsent in its kernel queue (the relay
// runs in this process), or -1 when there is no such socket.
int RelayUnsentToward(int fd) {
    sockaddr_in near{}, far{};
    socklen_t nearLength = sizeof near, farLength = sizeof far;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &nearLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &farLength) != 0)
        return -1;
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int other = std::atoi(entry.path().filename().c_str());
        sockaddr_in mine{}, peer{};
        socklen_t mineLength = sizeof mine, peerLength = sizeof peer;
        if (other == fd || ::getsockname(other, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
            ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            mine.sin_family != AF_INET || !same(mine, far) || !same(peer, near))
            continue;
        int unsent = -1;
        return ::ioctl(other, SIOCOUTQNSD, &unsent) == 0 ? unsent : -1;
    }
    return -1;
}

// A held-back peer's bytes wait in the relay, not in its kernel queue: that holds at most a little
// less than a segment unsent and the segment it was filling (far less than its send buffer).
constexpr int kMostUnsentInTheRelaysKernelQueue = (16 + 128) * 1024;

// True once `progress`, a count of bytes a sender has handed over, has not moved for 300 ms (the
// sender is held back), within the usual wait; `stalledAt` is where it stands then.
bool Stalls(const std::atomic<size_t>& progress, size_t& stalledAt) {
    return loopback::WaitFor([&] {
        const size_t before = progress;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stalledAt = progress;
        return stalledAt == before;
    });
}

TEST_F(Relay, ATargetThatReadsSlowlyLosesNothingAndHoldsTheBrowserBack) {
    constexpr size_t kTotal = 64u << 20;
    std::atomic<bool> startReading{false};
    std::string got;
    std::atomic<int> targetSide{-1};
    loopback::Target target([&](int fd) {
        targetSide = fd;
        while (!startReading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        loopback::ReadExactly(fd, kTotal, got, 60000);
    });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    std::string sent;
    sent.reserve(kTotal);
    for (size_t i = 0; sent.size() < kTotal; ++i) {
        std::string chunk(60000, '\0');
        for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * 7 + j * 13) & 0xFF);
        chunk.resize(std::min(chunk.size(), kTotal - sent.size()));
        sent += chunk;
    }
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        for (size_t at = 0; at < kTotal; at += 60000) {
            if (!loopback::SendAll(browser, MaskedFrame(0x82, sent.substr(at, 60000)))) return;
            written = at + 60000;
        }
    });
    // With the target not reading, the relay stops reading the browser: the writer stalls well
    // before the end.
    size_t stalledAt = 0;
    EXPECT_TRUE(Stalls(written, stalledAt));
    EXPECT_LT(stalledAt, kTotal / 2);
    const int unsent = RelayUnsentToward(targetSide);
    EXPECT_GE(unsent, 0);
    EXPECT_LE(unsent, kMostUnsentInTheRelaysKernelQueue);
    startReading = true;
    writer.join();
    ASSERT_TRUE(loopback::WaitFor([&] { return got.size() == kTotal; }, 60000));
    EXPECT_TRUE(got == sent);
}

// Browser frames of every length form, cut into pieces that end anywhere (inside headers,
// masks and payloads) or sent as one burst larger than a read: the target gets every payload
// whole and in order.
class RelayUploadPieces : public Relay, public ::testing::WithParamInterface<size_t> {};

TEST_P(RelayUploadPieces, FramesCutAnywhereReachTheTargetWholeAndInOrder) {
    const size_t piece = GetParam();
    const size_t lengths[] = {1, 125, 126, 65535, 65536, 131077, 7, 300000, 900000, 2, 65537};
    std::string wire, expected;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        std::string payload(lengths[i], '\0');
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>((i * 31 + j * 7) & 0xFF);
        const uint8_t key[4] = {static_cast<uint8_t>(i), 0xA5, static_cast<uint8_t>(i * 3), 0x5A};
        wire += MaskedFrame(0x82, payload, key);
        if (i == 4) wire += MaskedFrame(0x89, "ping");
        expected += payload;
    }
    std::string got;
    loopback::Target target([&](int fd) { loopback::ReadExactly(fd, expected.size(), got, 60000); });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    for (size_t at = 0; at < wire.size(); at += piece)
        ASSERT_TRUE(loopback::SendAll(browser, wire.substr(at, piece)));
    ASSERT_TRUE(
        loopback::WaitFor([&] { return target.Accepted() == 1 && got.size() == expected.size(); }, 60000));
    EXPECT_TRUE(got == expected);
    std::string pong;
    ASSERT_TRUE(loopback::ReadExactly(browser, 6, pong));
    EXPECT_EQ(pong, Bytes({0x8A, 0x04}) + "ping");
}

INSTANTIATE_TEST_SUITE_P(Pieces, RelayUploadPieces, ::testing::Values(997u, 7777u, 65536u, 4u << 20),
                         [](const auto& info) { return "piece_" + std::to_string(info.param); });

// Reads one unmasked frame as a browser does, in whatever length form it came.
bool ReadServerFrame(int fd, int& first, std::string& header, std::string& payload) {
    if (!loopback::ReadExactly(fd, 2, header)) return false;
    first = static_cast<uint8_t>(header[0]);
    uint64_t length = static_cast<uint8_t>(header[1]) & 0x7F;
    if (length >= 126) {
        std::string extended;
        if (!loopback::ReadExactly(fd, length == 126 ? 2 : 8, extended)) return false;
        header += extended;
        length = 0;
        for (char c : extended) length = length << 8 | static_cast<uint8_t>(c);
    }
    return loopback::ReadExactly(fd, length, payload, 30000);
}

// A block from the target, of each length form's edges and of more than one read: binary
// frames, final and unmasked, each in its shortest length form, whose payloads are the block.
class RelayDownloadBlocks : public Relay, public ::testing::WithParamInterface<size_t> {};

TEST_P(RelayDownloadBlocks, TheTargetsBytesComeAsWellFormedBinaryFrames) {
    const size_t total = GetParam();
    std::string block(total, '\0');
    for (size_t j = 0; j < total; ++j) block[j] = static_cast<char>((j * 13 + 5) & 0xFF);
    loopback::Target target([&](int fd) {
        loopback::SendAll(fd, block);
        std::string rest;
        loopback::ReadToEnd(fd, rest, 60000);
    });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    std::string got;
    while (got.size() < total) {
        int first = 0;
        std::string header, payload;
        ASSERT_TRUE(ReadServerFrame(browser, first, header, payload));
        EXPECT_EQ(first, 0x82);
        const size_t n = payload.size();
        EXPECT_EQ(header.size(), n <= 125 ? 2u : n <= 0xFFFF ? 4u : 10u) << n;
        EXPECT_GT(n, 0u);
        got += payload;
    }
    EXPECT_TRUE(got == block);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RelayDownloadBlocks,
                         ::testing::Values(1u, 125u, 126u, 65535u, 65536u, 65537u, 300000u, 3u << 20),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

// Reads frames until `total` payload bytes have come, each payload handed to `take`; false at a
// frame that is not binary and final, or empty.
bool ReadPayloads(int browser, size_t total, const std::function<void(const std::string&)>& take) {
    for (size_t got = 0; got < total;) {
        int first = 0;
        std::string header, payload;
        if (!ReadServerFrame(browser, first, header, payload) || first != 0x82 || payload.empty())
            return false;
        got += payload.size();
        take(payload);
    }
    return true;
}

// A target that streams into a browser that reads nothing: the relay keeps what the browser's
// socket cannot take, stops reading the target, and once the browser reads it gets every byte in
// order. The stream is longer than all the kernel buffers on its way can hold (the relay's
// receive buffer alone may grow to tcp_rmem's maximum), so the target is held back before its
// end; its bytes are made and checked as they go.
TEST_F(Relay, AStreamingTargetHeldBackByItsBrowserLosesNothing) {
    constexpr size_t kTotal = 128u << 20;
    constexpr size_t kChunk = 1u << 20;
    const auto byteAt = [](size_t j) { return static_cast<char>((j * 29 + j / 4093) & 0xFF); };
    std::atomic<size_t> sent{0};
    loopback::Target target([&](int fd) {
        std::string chunk(kChunk, '\0');
        for (size_t at = 0; at < kTotal; at += kChunk) {
            for (size_t j = 0; j < kChunk; ++j) chunk[j] = byteAt(at + j);
            if (!loopback::SendAll(fd, chunk)) return;
            sent = at + kChunk;
        }
        std::string rest;
        loopback::ReadToEnd(fd, rest, 60000);
    });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    size_t stalledAt = 0;
    EXPECT_TRUE(Stalls(sent, stalledAt));
    EXPECT_LT(stalledAt, kTotal);
    const int unsent = RelayUnsentToward(browser);
    EXPECT_GE(unsent, 0);
    EXPECT_LE(unsent, kMostUnsentInTheRelaysKernelQueue);
    size_t got = 0, wrong = 0;
    ASSERT_TRUE(ReadPayloads(browser, kTotal,
                             [&](const std::string& payload) {
                                 for (char c : payload) wrong += c != byteAt(got++);
                             }))
        << "after " << got;
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(wrong, 0u);
}

// A browser that goes away (reset) while its target streams: the relay ends the pair, is
// not ended itself by the broken pipe, and serves the next browser.
TEST_F(Relay, ABrowserResetWhileItsTargetStreamsEndsThePairAndTheRelayServesOn) {
    std::atomic<bool> targetEnded{false};
    loopback::Target streaming([&](int fd) {
        const std::string chunk(1u << 20, 's');
        while (loopback::SendAll(fd, chunk)) {
        }
        targetEnded = true;
    });
    int browser = Client();
    std::string answer;
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(streaming.Port())), answer));
    ASSERT_TRUE(ReadPayloads(browser, 4u << 20, [](const std::string&) {}));
    linger abort{1, 0};
    ::setsockopt(browser, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(browser);
    m_clients.clear();
    EXPECT_TRUE(loopback::WaitFor([&] { return targetEnded.load(); }));
    EXPECT_TRUE(loopback::WaitFor([&] { return server.SocketCount() == 0; }));

    loopback::Target next([](int fd) {
        loopback::SendAll(fd, "hi");
        std::string rest;
        loopback::ReadToEnd(fd, rest);
    });
    int second = Client();
    std::string frame;
    ASSERT_TRUE(Open(second, testutil::Rfc6455Request(Resource(next.Port())), answer));
    ASSERT_TRUE(loopback::ReadExactly(second, 4, frame));
    EXPECT_EQ(frame, Bytes({0x82, 0x02}) + "hi");
}

TEST_F(Relay, AQuietPairEndsTheTargetAfterOnePeriodAndTheBrowserAfterTwo) {
    server.IdleTimeoutMs = 200;
    loopback::Target target([](int fd) {
        std::string rest;
        loopback::ReadToEnd(fd, rest);
    });
    int browser = Client();
    std::string answer, frame, rest;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Open(browser, testutil::Rfc6455Request(Resource(target.Port())), answer));
    // The target never used a buffer: closed after one period, which the browser hears as 88 00.
    ASSERT_TRUE(loopback::ReadExactly(browser, 2, frame));
    EXPECT_EQ(frame, Bytes({0x88, 0x00}));
    auto first = std::chrono::steady_clock::now() - start;
    EXPECT_GE(first, std::chrono::milliseconds(150));
    // The browser held its answer's buffer: freed at the first period, closed at the second.
    EXPECT_TRUE(loopback::ReadToEnd(browser, rest));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

TEST_F(Relay, OnIdleFreesTheBuffersOnceThenGivesTheConnectionUp) {
    CSocketEx socket;
    auto* record = new RelayConnectionInfo;
    socket.m_pUserData = record;
    ASSERT_TRUE(record->bufOut.EnsureWritable(300));
    socket.m_dwLastActivity = 0;
    EXPECT_EQ(server.OnIdle(&socket), KeepConnection);
    EXPECT_EQ(record->bufOut.Capacity(), 0u);
    EXPECT_NE(socket.m_dwLastActivity, 0u);
    EXPECT_EQ(server.OnIdle(&socket), GiveUpConnection);
    server.OnClose(&socket);
    EXPECT_EQ(socket.m_pUserData, nullptr);
    CSocketEx bare;
    EXPECT_EQ(server.OnIdle(&bare), GiveUpConnection);
    server.OnClose(&bare);
    EXPECT_EQ(bare.m_pUserData, nullptr);
}

}  // namespace
