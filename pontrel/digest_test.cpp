#include "digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        s += two;
    }
    return s;
}

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string Sha1Hex(const std::string& input) {
    std::uint8_t digest[20];
    EXPECT_EQ(ComputeSha1Digest(digest, Bytes(input), static_cast<std::uint32_t>(input.size())), 1);
    return Hex(digest, sizeof digest);
}

std::string Repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

struct DigestCase {
    std::string input;
    const char* hex;
};

TEST(Sha1, Rfc3174Vectors) {
    const DigestCase cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {Repeat("01234567", 80), "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sha1Hex(c.input), c.hex) << c.input.substr(0, 40);
}

// Lengths around the padding boundaries: 55 fits one block, 56..63 push the bit count into a second,
// 64 starts the second with 0x80, 120 needs three.
TEST(Sha1, PaddingBoundaries) {
    const struct {
        std::size_t length;
        const char* hex;
    } cases[] = {
        {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},   {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},  {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},  {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {120, "82134b02fb3f702491be9bed581eeab59334acb2"},
    };
    for (const auto& c : cases) {
        std::string input;
        for (std::size_t i = 0; i < c.length; ++i) input += static_cast<char>((i * 7 + 3) & 0xFF);
        EXPECT_EQ(Sha1Hex(input), c.hex) << "length " << c.length;
    }
}

TEST(Sha1, ReadsExactlyTheCountGivenAndHashesZeroBytes) {
    const std::string withNul("ab\0c", 4);
    EXPECT_NE(Sha1Hex(withNul), Sha1Hex("ab"));
    std::uint8_t digest[20];
    ComputeSha1Digest(digest, Bytes("abcXYZ"), 3);
    EXPECT_EQ(Hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        const std::string in = c.input;
        std::vector<char> out(Base64EncodedLength(in.size()) + 1, 'x');
        EXPECT_EQ(EncodeBase64(Bytes(in), in.size(), out.data()), std::string(c.output).size());
        EXPECT_STREQ(out.data(), c.output) << c.input;
    }
}

TEST(Base64, TwentyBytesGiveTwentyEightCharactersOneEqualsAndANul) {
    const struct {
        std::uint8_t fill;
        bool counting;
        const char* output;
    } cases[] = {
        {0, true, "AAECAwQFBgcICQoLDA0ODxAREhM="},
        {0xFF, false, "//////////////////////////8="},
    };
    for (const auto& c : cases) {
        std::uint8_t in[20];
        for (int i = 0; i < 20; ++i) in[i] = c.counting ? static_cast<std::uint8_t>(i) : c.fill;
        char out[30];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(EncodeBase64Of20Bytes(in, out), 29);
        EXPECT_EQ(std::string(out, 28), c.output);
        EXPECT_EQ(out[28], '\0');
        EXPECT_EQ(out[29], '#') << "the 30th byte stays as it was";
    }
}

TEST(Digest, Rfc6455ExampleAcceptValue) {
    const std::string input = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[20];
    ComputeSha1Digest(digest, Bytes(input), static_cast<std::uint32_t>(input.size()));
    char accept[30];
    EncodeBase64Of20Bytes(digest, accept);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
