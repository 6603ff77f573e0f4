// The echo request's bytes, the matching of replies, and a ping of 127.0.0.1 with and without an
// instrument's control port.
#include "connections/ping_thread.h"

#include <gtest/gtest.h>

#include "fake_kt150.h"
#include "platform/environment.h"

namespace {

using testing_support::FakeKt150;
using testing_support::Kt150Answer;
using testing_support::Kt150PortSetting;

// RFC 1071 over bytes taken as big-endian words, written independently of the service's sum.
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t length) {
    // The sum is 64 bits wide, so carries pile up above bit 15 and are folded back in only after
    // the loop.
    std::uint64_t sum = 0;
    // An odd length leaves the last byte as the high half of a word padded with zero: the 45-byte
    // echo ends in 0x3F, which counts as 0x3F00.
    for (std::size_t i = 0; i < length; i += 2)
        sum += (static_cast<std::uint32_t>(bytes[i]) << 8) | (i + 1 < length ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

TEST(IcmpEcho, Layout) {
    const auto echo = BuildIcmpEcho(0x10203, 0xA1B2C3D4);
    // Counter 0x10203 keeps its low 16 bits, 0x0203, stored low byte first as 03 02 in both
    // identifier and sequence. The tick follows from index 9, also low byte first. Indexes 2 and 3
    // hold the checksum, so the loop skips them.
    const std::uint8_t head[] = {8, 0, 0, 0, 0x03, 0x02, 0x03, 0x02, 0, 0xD4, 0xC3, 0xB2, 0xA1};
    for (std::size_t i = 0; i < sizeof head; ++i) {
        if (i != 2 && i != 3) {
            EXPECT_EQ(echo[i], head[i]) << i;
        }
    }
    for (int i = 0; i < 32; ++i) EXPECT_EQ(echo[13 + i], 0x20 + i);
    // A packet with its own checksum in place sums to zero.
    EXPECT_EQ(InternetChecksum(echo.data(), echo.size()), 0);
    // Pins the stored value and its byte order, high byte first; the checksum is computed with its
    // own field set to zero.
    auto zeroed = echo;
    zeroed[2] = zeroed[3] = 0;
    const std::uint16_t expected = InternetChecksum(zeroed.data(), zeroed.size());
    EXPECT_EQ((echo[2] << 8) | echo[3], expected);
}

// The counter is shared by the whole process and pings in other tests take numbers too, so only
// the difference is checked.
TEST(IcmpEcho, CounterGoesUpByOne) {
    const std::uint32_t first = NextIcmpCounter();
    EXPECT_EQ(NextIcmpCounter(), first + 1);
}

TEST(IcmpEcho, OnlyOurReplyCounts) {
    // An IP header of 20 bytes, then the ICMP message.
    const auto raw = [](std::uint8_t type, std::uint16_t id, std::uint16_t seq) {
        std::vector<std::uint8_t> b(28, 0);
        // Version 4 and a header of 5 words of 4 bytes, which puts the ICMP type at offset 20.
        b[0] = 0x45;
        b[20] = type;
        b[24] = static_cast<std::uint8_t>(id), b[25] = static_cast<std::uint8_t>(id >> 8);
        b[26] = static_cast<std::uint8_t>(seq), b[27] = static_cast<std::uint8_t>(seq >> 8);
        return b;
    };
    // Each row is checked against counter 7. The 24-byte row cannot hold a 20-byte IP header and
    // the 8-byte ICMP header. In the datagram rows the message starts at byte 0; the last one
    // carries identifier 7, which must not make up for sequence 8.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool raw;
        bool expected;
    } cases[] = {
        {"our reply", raw(0, 7, 7), true, true},
        {"an echo request (our own, seen on loopback)", raw(8, 7, 7), true, false},
        {"destination unreachable", raw(3, 7, 7), true, false},
        {"another identifier", raw(0, 6, 7), true, false},
        {"another sequence", raw(0, 7, 8), true, false},
        {"too short", std::vector<std::uint8_t>(24, 0), true, false},
        {"datagram socket, kernel identifier", {0, 0, 0, 0, 0x55, 0x66, 7, 0}, false, true},
        {"datagram socket, another sequence", {0, 0, 0, 0, 7, 0, 8, 0}, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsEchoReplyFor(c.bytes.data(), c.bytes.size(), c.raw, 7), c.expected) << c.what;
}

class PingLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::CanOpenIcmpSocket())
            GTEST_SKIP() << "no ICMP socket: neither the ping group nor CAP_NET_RAW";
    }
    platform::ScopedEnvironment limits{[](platform::Environment& e) { e.kt150.replyWaitMs = 1000; }};
};

TEST_F(PingLoopback, AnswersWithTheIdentity) {
    FakeKt150 device({{"SYSTem:COMMunicate:ECHO OFF\r\n", Kt150Answer{{"OFF"}}},
                      {"*IDN?\r\n", Kt150Answer{{"Pelmora,KT150,1234567800000212,V2\r\n"}}},
                      {"Read:MAC\r\n", Kt150Answer{{"00:0A:0B:0C:0D:0E"}}}});
    // Needs the port the fake instrument listens on, so the device is created first.
    Kt150PortSetting port(device.port());
    std::string result;
    ASSERT_TRUE(PingAndIdentify("127.0.0.1", result));
    EXPECT_EQ(result, "1234567800000212,00:0A:0B:0C:0D:0E\r\n");
}

// Loopback answers the echo although nothing listens on the control port, so the result is "0" and
// not the "#16err:-4" of a host that stays silent.
TEST_F(PingLoopback, NoInstrumentGivesZero) {
    Kt150PortSetting port(testing_support::UnusedLoopbackPort());
    std::string result;
    ASSERT_TRUE(PingAndIdentify("127.0.0.1", result));
    EXPECT_EQ(result, "0\r\n");
}

}  // namespace
