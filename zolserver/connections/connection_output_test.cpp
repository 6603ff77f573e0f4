#include "connections/connection_output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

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
    int i = FillUntilWaiting(output, pair.server, handed);
    // More behind the first that waits, from "another thread": none overtakes it.
    for (int k = 0; k < 50; ++k, ++i) {
        const std::string a = Answer(i);
        ASSERT_EQ(output.Send(pair.server, a.data(), a.size()), platform::SendResult::kSent);
        handed += a;
    }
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

}  // namespace
