// A device that stops reading its answers beside one that keeps registering, with the real
// listener, sessions, interpreter and dispatcher (on a thread of its own, as the main thread) and
// the registration tables on the test MariaDB.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "connections/connection_tables.h"
#include "connections/net_endpoint.h"
#include "connections/netport/registry.h"
#include "core/main_thread.h"
#include "dataservice/main_dispatcher.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "platform/thread_queue.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"
#include "registration_db_fixture.h"
#include "scoped_global.h"
#include "temp_dir.h"

namespace {

using testing_support::ReadBytes;
using testing_support::WriteAllBytes;

constexpr int kType = 4711;

bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A device's socket; `narrow` gives it a small receive buffer, so that few unread answers fill
// it. Not smaller, nor with tiny segments: once a buffer is below the size of the queue the
// kernel compacts it to, the kernel drops the service's segments with the acknowledgements they
// carry, and the connection wedges both ways (the device can send no more commands, so the bound
// is never passed).
int ConnectDevice(std::uint16_t port, bool narrow) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (narrow) {
        const int buffer = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string Ask(int fd, const std::string& line, int waitMs) {
    if (!WriteAllBytes(fd, line + "\r\n")) return "<not sent>";
    return ReadBytes(fd, 6, waitMs);
}

std::string Serial(int device, int type = kType) {
    // Room for any int: a serial of more than 16 characters shows in the test, not as a cut.
    char text[32];
    std::snprintf(text, sizeof text, "71%06d%08d", device, type);
    return text;
}

class StalledReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db.Run("INSERT INTO card_type VALUES ('" + std::to_string(kType) +
                           "','KT310 analyzer','0','slm','KT310','1')"));
        ASSERT_TRUE(g_scpiDictionary.IsLoaded() ||
                    g_scpiDictionary.LoadDefinitions(std::string(ZOL_SOURCE_DIR) + "/config"));
        InitServerParameters();
        std::atomic<bool> ready{false};
        main_ = std::thread([&ready] {
            platform::EnsureThreadQueue();
            g_mainThreadId = platform::CurrentThreadId();
            ready = true;
            platform::ThreadMessage m;
            while (platform::GetThreadMessage(m)) DispatchMainThreadMessage(m);
        });
        ASSERT_TRUE(WaitFor([&ready] { return ready.load(); }));
        auto* listener = new CNetWork_KP();
        listener->m_port = 0;
        ASSERT_TRUE(listener->ListenKT310Devices());
        port_ = platform::GetLocalPort(listener->m_socket);
    }
    void TearDown() override {
        if (main_.joinable()) {
            platform::PostThreadMessage(g_mainThreadId, platform::WM_QUIT, 0, 0);
            main_.join();
        }
    }

    // The log as the test sees it, for a failure's message.
    std::string LogText() const {
        std::string text;
        for (const std::string& line : testing_support::ReadLogLines(dir_.path())) text += line + "\n";
        return text;
    }
    bool Logged(const std::string& part) const {
        for (const std::string& m : testing_support::ReadLogMessages(dir_.path())) {
            if (m.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Classification and registration of a new device; the answers within `waitMs` each.
    bool Register(int fd, const std::string& serial, int waitMs) {
        return Ask(fd, "ZOLI:CLAS " + std::to_string(kType) + ",KT310 analyzer,slm", waitMs) == "#111\r\n" &&
               Ask(fd, "ZOLI:REG Pelmora,slm," + serial + ",V1", waitMs) == "#111\r\n";
    }

    // The dictionary and the interpreter the sessions get are the ones before the test once it
    // has ended.
    testing_support::ScopedGlobal<Cdev_scpi> dictionary_{g_scpiDictionary};
    testing_support::ScopedGlobal<SessionTextHandlerFactory> factory_{&SetSessionTextHandlerFactory,
                                                                      &NewCommandInterpreter};
    testing_support::TempDir dir_;
    platform::ScopedEnvironment environment_{[this](platform::Environment& e) {
        e.programDirectory = dir_.path();
        e.listeners.acceptWaitMs = 20;
        e.deviceSessions.eventWaitMs = 20;
        e.executor.postFailureMs = 1;
        e.answers.unsentLimitBytes = 4096;
    }};
    testing_support::RegistrationDb db;
    std::thread main_;
    std::uint16_t port_ = 0;
};

TEST_F(StalledReader, ADeviceThatStopsReadingIsClosedAndHoldsUpNoOtherDevice) {
    const int stalled = ConnectDevice(port_, true);
    ASSERT_GE(stalled, 0);
    const std::string stalledSerial = Serial(1);
    ASSERT_TRUE(Register(stalled, stalledSerial, 10000));
    ASSERT_EQ(Ask(stalled, "ZOLI:MAC:DEV 00:11:22:33:44:55", 10000), "#111\r\n");
    // The service's side of it gets a small send buffer of fixed size, as on a host short of
    // memory: the kernel may otherwise grow it up to megabytes before an answer has to wait.
    int number = 0;
    for (int n = 1; n <= 8 && number == 0; ++n) {
        const char(&serial)[20] = g_kt310Connections.At(n).onlineSerials;
        if (g_kt310Connections.IsTaken(n) &&
            std::string(serial, strnlen(serial, sizeof serial)) == stalledSerial) {
            number = n;
        }
    }
    ASSERT_NE(number, 0);
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(g_kt310Connections.Sockets().Get(static_cast<std::size_t>(number)), SOL_SOCKET,
                           SO_SNDBUF, &sendBuffer, sizeof sendBuffer),
              0);

    // From now on it reads nothing and sends on: the repeated device address is answered by its
    // own receive thread, each new WiFi address by the main thread after its database work.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::string burst;
        // Many answers of its own thread per answer of the main thread, so that the bound is passed
        // soon even when the main thread's database work is slow on a busy machine.
        for (int i = 0; i < 99; ++i) burst += "ZOLI:MAC:DEV 00:11:22:33:44:55\r\n";
        std::string pending;
        for (int round = 0; !stop.load();) {
            if (pending.empty()) {
                pending = burst + "ZOLI:MAC:WIFI 00:11:22:33:44:" + (round++ % 2 ? "57" : "56") + "\r\n";
            }
            // Never a line cut short: what the socket did not take goes first next time.
            const long n = platform::SendSome(stalled, pending.data(), pending.size());
            if (n < 0) break;
            pending.erase(0, static_cast<std::size_t>(n));
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const std::string unreadLine = "ZolServer(KT310设备) KT310设备(设备序列号:" + stalledSerial +
                                   ")未接收的返回数据超过4096字节(设备不再接收数据)被ZolServer服务器断开连接,"
                                   "工作无法继续进行...";
    // Beside it another device registers again and again; each answer comes within 5 s (the
    // stalled socket would hold the main thread 20 s per answer).
    int rounds = 0;
    int roundsAfterClose = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (roundsAfterClose < 3 && std::chrono::steady_clock::now() < deadline) {
        const int fd = ConnectDevice(port_, false);
        ASSERT_GE(fd, 0);
        const bool registered = Register(fd, Serial(100 + rounds), 5000);
        ::close(fd);
        ASSERT_TRUE(registered) << "round " << rounds;
        ++rounds;
        if (Logged(unreadLine)) ++roundsAfterClose;
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(Logged(unreadLine));
    EXPECT_EQ(roundsAfterClose, 3);
    // Its connection ended: the number is free once its session is done.
    EXPECT_TRUE(WaitFor([] {
        for (int n = 1; n <= 8; ++n) {
            if (g_kt310Connections.IsTaken(n)) return false;
        }
        return true;
    }));
    ::close(stalled);
}

// A first registration the main thread refuses (a type the database does not know) is taken back
// with its "#110"; the device then stays silent. Its session sees the registration gone as that
// answer comes, and closes the connection at its registration deadline.
TEST_F(StalledReader, ARegistrationTakenBackEndsAtTheRegistrationDeadline) {
    platform::ScopedEnvironment limit(
        [](platform::Environment& e) { e.deviceSessions.registrationLimitMs = 2000; });
    const int fd = ConnectDevice(port_, false);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Ask(fd, "ZOLI:CLAS " + std::to_string(kType) + ",KT310 analyzer,slm", 10000), "#111\r\n");
    ASSERT_EQ(Ask(fd, "ZOLI:REG Pelmora,slm," + Serial(3, kType + 1) + ",V1", 10000), "#110\r\n");
    EXPECT_TRUE(testing_support::ClosedByPeer(fd, 10000));
    EXPECT_TRUE(
        Logged("ZolServer(KT310设备) "
               "KT310设备(IP地址:127.0.0.1)连接后2秒内没有完成注册被ZolServer服务器断开连接..."));
    ::close(fd);
}

// Several commands in one write, answered in turn by the main thread (a new WiFi address, after
// its database work) and by the connection's own thread (the date): the answers come in the
// commands' order, whoever sends them and however long the database takes.
TEST_F(StalledReader, AnswersOfOneWriteComeInTheCommandsOrder) {
    const int fd = ConnectDevice(port_, false);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Register(fd, Serial(2), 10000));
    std::string write;
    for (int i = 0; i < 4; ++i) {
        write += "ZOLI:MAC:WIFI 00:11:22:33:44:" + std::to_string(60 + i) + "\r\nZOLI:DATE?\r\n";
    }
    ASSERT_TRUE(WriteAllBytes(fd, write));
    const std::string answers = ReadBytes(fd, 4 * (6 + 12), 20000);
    ASSERT_EQ(answers.size(), 4u * (6 + 12));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(answers.substr(static_cast<std::size_t>(i) * 18, 6), "#111\r\n") << "answer " << 2 * i;
        EXPECT_EQ(answers.substr(static_cast<std::size_t>(i) * 18 + 6, 3), "#17") << "answer " << 2 * i + 1;
    }
    ::close(fd);
}

// A registered device stops reading and sends on: dates, then firmware versions without end, each
// stored by the main thread; what the service took of them stays small, the rest waits in TCP.
// Then it closes, as after a network drop, and comes back with its serial: what its old connection
// left unserved is dropped, and the new registration is answered "#111" within 2 s of the close.
// Another device is served throughout.
TEST_F(StalledReader, ADeviceThatClosesWithABacklogRegistersAgainAtOnce) {
    // The bound on unread answers stays far off: the answers are small beside the commands.
    platform::ScopedEnvironment roomForAnswers(
        [](platform::Environment& e) { e.answers.unsentLimitBytes = 1 << 20; });
    const std::string serial = Serial(3);
    int stalled = ConnectDevice(port_, true);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(Register(stalled, serial, 10000));

    std::atomic<bool> stopOther{false};
    std::atomic<int> otherRounds{0};
    std::atomic<bool> otherFailed{false};
    std::string otherWhy;  // written before otherFailed is set
    // Where the other device's round stands: 0 connecting, 1 classifying, 2 registering.
    std::atomic<int> otherStage{0};
    std::atomic<long long> otherSinceMs{0};
    const auto testBegin = std::chrono::steady_clock::now();
    auto msSince = [](std::chrono::steady_clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
                .count());
    };
    std::thread other([&] {
        for (int round = 0; !stopOther.load() && !otherFailed.load(); ++round) {
            otherStage = 0;
            otherSinceMs = msSince(testBegin);
            const int fd = ConnectDevice(port_, false);
            const auto begin = std::chrono::steady_clock::now();
            std::string why = fd < 0 ? "no connection" : "";
            int stage = 0;
            for (const std::string& line : {"ZOLI:CLAS " + std::to_string(kType) + ",KT310 analyzer,slm",
                                            "ZOLI:REG Pelmora,slm," + Serial(1000 + round) + ",V1"}) {
                if (!why.empty()) break;
                otherStage = ++stage;
                otherSinceMs = msSince(testBegin);
                const std::string answer = Ask(fd, line, 5000);
                if (answer == "#111\r\n") continue;
                why = "'" + line.substr(0, 9) + "' answered '" + answer + "' after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - begin)
                                         .count()) +
                      " ms";
            }
            if (fd >= 0) ::close(fd);
            if (!why.empty()) {
                otherWhy = "round " + std::to_string(round) + ": " + why;
                otherFailed = true;
                return;
            }
            ++otherRounds;
        }
    });
    struct JoinAtEnd {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~JoinAtEnd() {
            stop = true;
            thread.join();
        }
    } joinOther{stopOther, other};

    // Writes until TCP holds the rest back (nothing more taken for 300 ms) or 8 MB are out.
    std::string backlog;
    for (int i = 0; i < 200; ++i) backlog += "ZOLI:DATE?\r\n";
    std::size_t written = 0;
    bool cutOff = false;
    auto stuckSince = std::chrono::steady_clock::now();
    for (int round = 0; written < (8u << 20);) {
        if (backlog.empty()) backlog = "ZOLI:VERS:FIRM V" + std::to_string(round++ % 1000) + "\r\n";
        const long n = platform::SendSome(stalled, backlog.data(), backlog.size());
        if (n < 0) {
            cutOff = true;
            break;
        }
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            backlog.erase(0, static_cast<std::size_t>(n));
            stuckSince = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - stuckSince > std::chrono::milliseconds(300)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The service ended no connection: the device stopped reading, not the service serving it.
    EXPECT_FALSE(cutOff) << "the service closed the connection after " << written << " bytes";
    ASSERT_GT(written, 100000u) << "a backlog";
    ::close(stalled);
    const auto closed = std::chrono::steady_clock::now();

    // The device connects again and registers as devices do: it asks again while the service
    // answers that the serial is still online.
    const int back = ConnectDevice(port_, false);
    ASSERT_GE(back, 0);
    ASSERT_EQ(Ask(back, "ZOLI:CLAS " + std::to_string(kType) + ",KT310 analyzer,slm", 10000), "#111\r\n");
    std::string answer;
    int refusals = 0;
    while (std::chrono::steady_clock::now() - closed < std::chrono::seconds(5)) {
        answer = Ask(back, "ZOLI:REG Pelmora,slm," + serial + ",V1", 5000);
        if (answer != "#110\r\n") break;
        ++refusals;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto registeredAfter = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(answer, "#111\r\n");
    EXPECT_LT(registeredAfter, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(registeredAfter).count() << " ms after "
        << written << " bytes, " << refusals << " refusals";
    ::close(back);
    EXPECT_FALSE(otherFailed.load()) << otherWhy << "; the log:\n" << LogText();
    EXPECT_GT(otherRounds.load(), 0) << "at " << msSince(testBegin) << " ms the first round is at step "
                                     << otherStage.load() << " since " << otherSinceMs.load()
                                     << " ms; the backlog was " << written << " bytes, closed at "
                                     << msSince(testBegin) - msSince(closed) << " ms; the log:\n"
                                     << LogText();
}

}  // namespace
