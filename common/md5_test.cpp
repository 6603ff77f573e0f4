#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "md5_rfc1321_vectors.h"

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

TEST(Md5, Rfc1321Vectors) {
    for (const Md5Vector& v : kMd5Rfc1321Vectors) EXPECT_EQ(Md5Hex(v.message), v.digest) << v.message;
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
