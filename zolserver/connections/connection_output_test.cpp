#include "connections/connection_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "loopback_pair.h"
#include "platform/environment.h"

namespace {

using testing_support::LoopbackPair;
using testing_support::ReadBytes;
using testing_support::ReadUntilClosed;

// Answers numbered in their order, so that a reordering or a gap shows.
std::string Answer(int i) { return "#1" + std::to_string(i % 10) + "answer-" + std::to_string(i) + "\r\n"; }

// Hands answers over until some of them wait: the peer reads nothing meanwhile.
int FillUntilWaiting(ConnectionOutput& output, int socket, std::string& handed) {
    int i = 0;
    while (!output.HasWaiting()) {
        const std::string a = Answer(i++);
        EXPECT_EQ(output.Send(socket, a.data(), a.size()), platform::SendResult::kSent);
        handed += a;
    }
    return i;
}

// Fills the socket until answers wait, then hands 50 more over behind them.
void FillAndHandOverMore(ConnectionOutput& output, int socket, std::string& handed) {
    int i = FillUntilWaiting(output, socket, handed);
    for (int k = 0; k < 50; ++k, ++i) {
        const std::string a = Answer(i);
        ASSERT_EQ(output.Send(socket, a.data(), a.size()), platform::SendResult::kSent);
        handed += a;
    }
}

TEST(ConnectionOutput, AnswersTheSocketTakesGoOutAtOnce) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ConnectionOutput output;
    EXPECT_EQ(output.Send(pair.server, "#111\r\n", 6), platform::SendResult::kSent);
    EXPECT_FALSE(output.HasWaiting());
    EXPECT_EQ(ReadBytes(pair.client, 6), "#111\r\n");
}

TEST(ConnectionOutput, AnswersWaitBehindEachOtherAndLeaveInOrderAsTheSocketDrains) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ConnectionOutput output;
    std::string handed;
    // More behind the first that waits, from "another thread": none overtakes it.
    FillAndHandOverMore(output, pair.server, handed);
    ASSERT_TRUE(output.HasWaiting());
    std::string received;
    while (received.size() < handed.size()) {
        received += ReadBytes(pair.client, handed.size() - received.size(), 200);
        ASSERT_TRUE(output.Flush(pair.server));
    }
    EXPECT_FALSE(output.HasWaiting());
    EXPECT_EQ(received.size(), handed.size());
    EXPECT_TRUE(received == handed) << "the answers kept their order";
}

TEST(ConnectionOutput, PastItsBoundTheAnswerIsRefusedAndTheConnectionShutDown) {
    platform::ScopedEnvironment bound([](platform::Environment& e) { e.answers.unsentLimitBytes = 100; });
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ConnectionOutput output;
    std::string handed;
    int i = FillUntilWaiting(output, pair.server, handed);
    // One answer larger than the bound is still taken while less than the bound waits.
    const std::string large(300, 'x');
    EXPECT_EQ(output.Send(pair.server, large.data(), large.size()), platform::SendResult::kSent);
    EXPECT_FALSE(output.Overflowed());
    const std::string a = Answer(i);
    errno = 0;
    EXPECT_EQ(output.Send(pair.server, a.data(), a.size()), platform::SendResult::kFailed);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(output.Overflowed());
    EXPECT_EQ(output.Send(pair.server, "#111\r\n", 6), platform::SendResult::kFailed) << "nothing after it";
    // The peer gets what the kernel held, then the end.
    const std::string received = ReadUntilClosed(pair.client);
    EXPECT_LE(received.size(), handed.size());
    EXPECT_EQ(received, handed.substr(0, received.size()));
}

TEST(ConnectionOutput, AFailedSocketFailsTheAnswer) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ConnectionOutput output;
    pair.CloseClient();
    // The first send may still be taken before the reset comes back.
    platform::SendResult result = platform::SendResult::kSent;
    for (int k = 0; k < 100 && result == platform::SendResult::kSent; ++k) {
        result = output.Send(pair.server, "#111\r\n", 6);
        if (result == platform::SendResult::kSent) platform::WaitSocketEvent(pair.server, false, 10);
    }
    EXPECT_EQ(result, platform::SendResult::kFailed);
    EXPECT_EQ(output.Send(platform::kInvalidSocket, "#111\r\n", 6), platform::SendResult::kNoSocket);
}

// Another thread's wake ends the wait of the thread that serves the connection, also when it comes
// before that wait begins; an answer that goes out whole at once leaves the wait alone.
TEST(ConnectionOutput, AWakeFromAnotherThreadEndsTheServingThreadsWaitAndAWholeAnswerDoesNot) {
    const struct {
        bool wake;
        int waitMs;
        platform::SocketEvent ending;
    } cases[] = {
        {true, 10000, platform::SocketEvent::kFailed},
        {false, 300, platform::SocketEvent::kTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wake ? "wake" : "answer");
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        ConnectionOutput output;
        std::promise<void> named;
        std::promise<platform::SocketEventResult> ended;
        std::thread serving([&] {
            output.ServeFromThisThread();
            named.set_value();
            ended.set_value(platform::WaitSocketEventOrWake(pair.server, c.waitMs, false));
            output.StopServing();
        });
        named.get_future().wait();
        if (c.wake) {
            output.WakeServer();
        } else {
            EXPECT_EQ(output.Send(pair.server, "#111\r\n", 6), platform::SendResult::kSent);
            EXPECT_EQ(ReadBytes(pair.client, 6), "#111\r\n");
        }
        const platform::SocketEventResult event = ended.get_future().get();
        serving.join();
        EXPECT_EQ(event.event, c.ending);
        if (c.wake) {
            EXPECT_EQ(event.error, EINTR) << "the wait ran out instead";
        }
    }
}

// A serving thread as a device's session runs it: it waits for its peer with no time-out of its
// own and sends what waits as the socket drains. Answers another thread leaves waiting reach a
// peer that reads only later, and no wait had to run out for them.
TEST(ConnectionOutput, AnswersThatWaitLeaveWithoutAWaitRunningOut) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ConnectionOutput output;
    std::promise<void> named;
    int ranOut = 0;
    std::thread serving([&] {
        output.ServeFromThisThread();
        named.set_value();
        for (;;) {
            const platform::SocketEventResult event =
                platform::WaitSocketEventOrWake(pair.server, 10000, output.HasWaiting());
            if (event.event == platform::SocketEvent::kTimeout && !event.writable) ++ranOut;
            if (event.writable) output.Flush(pair.server);
            if (event.event == platform::SocketEvent::kClose) break;
        }
        output.StopServing();
    });
    named.get_future().wait();
    std::string handed;
    FillAndHandOverMore(output, pair.server, handed);
    const std::string received = ReadBytes(pair.client, handed.size(), 20000);
    pair.CloseClient();
    serving.join();
    EXPECT_EQ(received.size(), handed.size());
    EXPECT_TRUE(received == handed) << "the answers kept their order";
    EXPECT_EQ(ranOut, 0);
}

}  // namespace
