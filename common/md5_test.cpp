#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace common {
namespace {

std::string Hex(const unsigned char (&digest)[16]) {
    std::string s;
    char two[3];
    for (unsigned char byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        s += two;
    }
    return s;
}

std::string Md5Hex(const std::string& input) {
    unsigned char digest[16];
    EXPECT_TRUE(ComputeMd5(input.data(), input.size(), digest));
    return Hex(digest);
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Vectors) {
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.input), c.hex) << c.input;
}

// The hixie-76 challenge: 16 bytes with zeros among them.
TEST(Md5, SixteenByteChallengeWithZeroBytes) {
    const unsigned char challenge[16] = {0, 1, 0, 2, 0, 0, 0, 0, 0xFF, 0, 0x80, 0, 0, 0, 0, 0};
    unsigned char digest[16];
    EXPECT_TRUE(ComputeMd5(challenge, sizeof challenge, digest));
    EXPECT_EQ(Hex(digest), "6c45658b2cca7c11fa18b79a639aa6cb");
}

// Pieces cut anywhere give the digest of the whole; after the end the digest takes nothing more.
TEST(Md5, PiecesGiveTheDigestOfTheWhole) {
    const std::string whole =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    for (std::size_t cut : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 80u}) {
        Md5Digest md5;
        ASSERT_TRUE(md5.Update(whole.data(), cut));
        ASSERT_TRUE(md5.Update(whole.data() + cut, whole.size() - cut));
        unsigned char digest[16];
        ASSERT_TRUE(md5.Final(digest)) << cut;
        EXPECT_EQ(Hex(digest), "57edf4a22be3c955ac49da2e2107b67a") << cut;
        EXPECT_FALSE(md5.Update("x", 1));
        EXPECT_FALSE(md5.Final(digest));
    }
}

}  // namespace
}  // namespace common
