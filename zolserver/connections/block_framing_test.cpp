/*
 * Checks the framing helpers first on literal tables, where outputs start with marker values so
 * that an unwanted write shows. Then whole blocks travel over a loopback pair, sent through an
 * endpoint and collected with the receive helpers the way a handler would: header first, then the
 * announced rest. The last tests cover the ways a receive ends, namely bytes already held, a
 * closed peer and a full buffer. Environment overrides shorten the waits and last only for their
 * scope.
 */
#include "connections/block_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connections/net_endpoint.h"
#include "loopback_pair.h"
#include "platform/environment.h"

namespace {

using testing_support::LoopbackPair;

struct HeaderCase {
    std::string text;
    int limit;
    int length;  // -1: malformed
    // Compared only for a valid header; the malformed rows just put 0 here.
    int header;
};

class HeaderTable : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTable, Parses) {
    const HeaderCase& c = GetParam();
    // No parse yields -7, so finding it again proves that a failed parse left headerSize alone.
    int header = -7;
    EXPECT_EQ(ParseBlockHeader(c.text.c_str(), c.limit, header), c.length) << c.text;
    EXPECT_EQ(header, c.length < 0 ? -7 : c.header) << c.text;
}

// "#9123456789x" stands here twice: limit 9 accepts it with a header of 11 bytes, limit 6 refuses
// its nine digits. "#31" announces three digits but holds one, and "#2-4" shows that a sign is not
// a digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderTable,
    ::testing::Values(HeaderCase{"#14LIVE\r\n", 9, 4, 3}, HeaderCase{"#15err:0", 9, 5, 3},
                      HeaderCase{"#0\r\n", 9, 0, 2}, HeaderCase{"#3123abc", 3, 123, 5},
                      HeaderCase{"#9123456789x", 9, 123456789, 11}, HeaderCase{"#9123456789x", 6, -1, 0},
                      HeaderCase{"x14LIVE", 9, -1, 0}, HeaderCase{"#a4LIVE", 9, -1, 0},
                      HeaderCase{"#2a4", 9, -1, 0}, HeaderCase{"#2-4", 9, -1, 0}, HeaderCase{"#31", 9, -1, 0},
                      HeaderCase{"#", 9, -1, 0}, HeaderCase{"", 9, -1, 0}));

TEST(ExtractBlockPayload, CopiesThePayloadAndTerminatesIt) {
    char out[16];
    int length = -1;
    ASSERT_TRUE(ExtractBlockPayload("#15ab\r\ncd\r\nrest", 9, out, length));
    EXPECT_EQ(length, 5);
    // The five payload bytes are "ab\r\nc": the CR LF inside does not end the payload, the length
    // does. The sixth byte compared is the terminator.
    EXPECT_EQ(std::string(out, 6), std::string("ab\r\ncd", 5) + '\0');
    EXPECT_FALSE(ExtractBlockPayload("15abcde\r\n", 9, out, length));
}

// One row of the heartbeat table; rest is compared only when something was stripped.
struct StripCase {
    std::string text;
    bool bare;
    bool stripped;
    int removed;
    std::string rest;
};

class StripTable : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTable, DropsLeadingHeartbeats) {
    const StripCase& c = GetParam();
    // One byte more than the text, for the terminator. The 'Z' filling shows whether a call that
    // strips nothing wrote to the destination.
    std::vector<char> out(c.text.size() + 1, 'Z');
    // Starts at -1 because a call that strips nothing must still set it to 0.
    int removed = -1;
    int n = static_cast<int>(c.text.size());
    bool got = c.bare ? StripBareHeartbeats(c.text.data(), n, out.data(), removed)
                      : StripHeartbeats(c.text.data(), n, out.data(), removed);
    EXPECT_EQ(got, c.stripped);
    EXPECT_EQ(removed, c.removed);
    if (c.stripped) {
        // Reads up to the NUL, so this checks the terminator along with the rest.
        EXPECT_EQ(std::string(out.data()), c.rest);
    } else {
        EXPECT_EQ(out[0], 'Z');  // untouched
    }
}

// Two full units remove 2 * 9 = 18 bytes and two bare ones 2 * 7 = 14. An incomplete unit after a
// whole one stays in the rest, and "#14LIV", one byte short, strips nothing.
INSTANTIATE_TEST_SUITE_P(Cases, StripTable,
                         ::testing::Values(StripCase{"#14LIVE\r\n#14LIVE\r\n#16err:-1\r\n", false, true, 18,
                                                     "#16err:-1\r\n"},
                                           StripCase{"#16err:-1\r\n", false, false, 0, ""},
                                           StripCase{"#14LIVE\r\n", false, true, 9, ""},
                                           StripCase{"#14LIVE\r\n#14LI", false, true, 9, "#14LI"},
                                           StripCase{"#14LIVE#14LIVE#111\r\n", true, true, 14, "#111\r\n"},
                                           StripCase{"#14LIVE\r\n", true, true, 7, "\r\n"},
                                           StripCase{"#14LIV", true, false, 0, ""}));

// 97 + 98 + 99 = 294, and 0x55AA is 21930, which is also the checksum of no bytes. The 0xff row
// catches signed summing and takes the checksum below zero, to -3570.
TEST(ByteSums, SumAndChecksum) {
    EXPECT_EQ(SumBytes("abc", 3), 294);
    EXPECT_EQ(ComputeBlockChecksum("abc", 3), 21636);
    EXPECT_EQ(ComputeBlockChecksum("", 0), 21930);
    std::string big(100, '\xff');
    EXPECT_EQ(SumBytes(big.data(), 100), 25500);
    EXPECT_EQ(ComputeBlockChecksum(big.data(), 100), 21930 - 25500);
}

TEST(TextEquals, LengthAndBytes) {
    EXPECT_FALSE(TextEquals("abc", "abcd"));
    EXPECT_TRUE(TextEquals("", ""));
    EXPECT_TRUE(TextEquals("ab", "ab"));
}

// The digit count follows the payload's size: one digit up to 9 bytes, two from 10 on. An empty
// payload still has a length digit, 0.
TEST(BuildBlock, Framing) {
    EXPECT_EQ(BuildBlock("1"), "#111\r\n");
    EXPECT_EQ(BuildBlock("80"), "#1280\r\n");
    EXPECT_EQ(BuildBlock(""), "#10\r\n");
    EXPECT_EQ(BuildBlock(std::string(10, 'x')).substr(0, 4), "#210");
}

// The second override is set while the first is still alive, so the inner one must win. After the
// block both are gone and the default test must be back.
TEST(IsServerNetworkAlive, TheEnvironmentsTest) {
    {
        platform::ScopedEnvironment down(
            [](platform::Environment& e) { e.networkAlive = [] { return false; }; });
        EXPECT_FALSE(IsServerNetworkAlive());
        platform::ScopedEnvironment up(
            [](platform::Environment& e) { e.networkAlive = [] { return true; }; });
        EXPECT_TRUE(IsServerNetworkAlive());
    }
    EXPECT_EQ(platform::CurrentEnvironment()->networkAlive, &platform::IsNetworkInterfaceUp);
}

// A block goes out through the endpoint and comes back whole through the receive helpers.
class BlockOverSocket : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BlockOverSocket, ReadAndWrittenExactly) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::string payload(GetParam(), '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats; NUL bytes
    // occur, and lost or shifted bytes show up.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + 7) & 0xff);
    if (payload.size() >= 9) payload.replace(2, 2, "\r\n");  // the payload may hold a line end
    std::string block = BuildBlock(payload);

    CNetWork_KP sender;
    // The endpoint only borrows the pair's socket. It is set back to invalid below, so that the
    // endpoint does not keep a handle the pair owns.
    sender.m_socket = pair.server;
    // Sends from a second thread, because a large block may not fit the socket buffers and the
    // send would then wait for this thread to read.
    std::thread writer([&] {
        EXPECT_EQ(sender.Send(block.data(), static_cast<int>(block.size())), platform::SendResult::kSent);
    });

    std::vector<char> buffer(block.size() + 64);
    int held = 0;
    // The header first, then exactly what it announces.
    ASSERT_TRUE(ReceiveUntilLength(pair.client, buffer.data(), static_cast<int>(buffer.size()), 0, 2, held));
    int header = 0;
    int length = -1;
    // Asks for one byte more as long as the header does not parse, up to its greatest size of 11.
    // A receive may bring more than it was asked for, so one pass can be enough.
    while ((length = ParseBlockHeader(buffer.data(), held, 9, header)) < 0 && held < 11) {
        ASSERT_TRUE(ReceiveUntilLength(pair.client, buffer.data(), static_cast<int>(buffer.size()), held,
                                       held + 1, held));
    }
    ASSERT_EQ(length, static_cast<int>(payload.size()));
    // The total includes the CR LF: a 10-byte payload needs 4 + 10 + 2 = 16 bytes.
    ASSERT_TRUE(ReceiveUntilLength(pair.client, buffer.data(), static_cast<int>(buffer.size()), held,
                                   header + length + 2, held));
    writer.join();
    sender.m_socket = platform::kInvalidSocket;
    EXPECT_EQ(held, static_cast<int>(block.size()));
    std::vector<char> out(payload.size() + 1);
    int payloadLength = -1;
    ASSERT_TRUE(ExtractBlockPayload(buffer.data(), 9, out.data(), payloadLength));
    EXPECT_EQ(payloadLength, static_cast<int>(payload.size()));
    EXPECT_EQ(std::string(out.data(), payload.size()), payload);
    EXPECT_EQ(std::string(buffer.data() + header + length, 2), "\r\n");
}

// 9 and 10 lie on either side of the step to two length digits and 0 is the empty block. 999999
// takes at least 25 receives of up to 40960 bytes each.
INSTANTIATE_TEST_SUITE_P(Payloads, BlockOverSocket, ::testing::Values(0, 9, 10, 999999));

// A receive on the invalid socket could only fail, so success shows that none was tried. held
// comes back as the 4 bytes present, not the 3 wanted.
TEST(ReceiveUntilLength, AlreadyHeldNeedsNoSocket) {
    char buffer[8] = "abcd";
    int held = -1;
    EXPECT_TRUE(ReceiveUntilLength(platform::kInvalidSocket, buffer, 8, 4, 3, held));
    EXPECT_EQ(held, 4);
}

// Five of ten bytes arrive, then the peer closes. The close ends the receive, and the 1 ms setting
// keeps any wait before it short.
TEST(ReceiveUntilLength, GivesUpAfterTheIdleLimitOnAClosedPeer) {
    platform::ScopedEnvironment shortWaits([](platform::Environment& e) { e.blockFraming.idleWaitMs = 1; });
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(testing_support::WriteAllBytes(pair.client, "#15ab"));
    pair.CloseClient();
    char buffer[32];
    int held = -1;
    EXPECT_FALSE(ReceiveUntilLength(pair.server, buffer, sizeof buffer, 0, 10, held));
    EXPECT_EQ(held, 5);  // what arrived before the close
}

// 100 bytes are wanted and sent, but the capacity given is 16 of the buffer's 20. The receive must
// stop at 16, and the zero behind them shows that nothing was written past the limit.
TEST(ReceiveUntilLength, NeverWritesBeyondTheCapacity) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(testing_support::WriteAllBytes(pair.client, std::string(100, 'x')));
    std::vector<char> buffer(20, '\0');
    platform::ScopedEnvironment fewWaits([](platform::Environment& e) {
        e.blockFraming.idleWaitMs = 1;
        e.blockFraming.idleAttemptLimit = 3;
    });
    int held = -1;
    EXPECT_FALSE(ReceiveUntilLength(pair.server, buffer.data(), 16, 0, 100, held));
    EXPECT_EQ(held, 16);
    EXPECT_EQ(buffer[16], '\0');
}

}  // namespace
