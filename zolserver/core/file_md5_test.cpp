#include "core/file_md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "md5_rfc1321_vectors.h"
#include "temp_dir.h"

using testing_support::Md5sumOf;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(path, bytes));
}

// The test suite of RFC 1321, appendix A.5, each message as a file.
TEST(FileMd5, Rfc1321Vectors) {
    TempDir dir;
    for (const common::Md5Vector& v : common::kMd5Rfc1321Vectors) {
        const std::string path = dir.File("v");
        WriteFile(path, v.message);
        std::string hex;
        ASSERT_TRUE(ComputeFileMd5(path, hex)) << v.message;
        EXPECT_EQ(hex, v.digest) << v.message;
    }
}

// The sizes around the 64-byte block, its 56-byte padding limit and the 4096-byte read chunk.
TEST(FileMd5, EqualsMd5sumAtBlockAndChunkEdges) {
    TempDir dir;
    for (std::size_t size :
         {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 4095u, 4096u, 4097u, 8192u, 100000u}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
        const std::string path = dir.File("f" + std::to_string(size));
        WriteFile(path, bytes);
        std::string hex;
        ASSERT_TRUE(ComputeFileMd5(path, hex)) << size;
        EXPECT_EQ(hex.size(), 32u);
        EXPECT_EQ(hex, Md5sumOf(path)) << size;
    }
}

TEST(FileMd5, UnreadableFileIsAFailureNotACode) {
    TempDir dir;
    std::string hex = "old";
    EXPECT_FALSE(ComputeFileMd5(dir.File("missing"), hex));
    EXPECT_TRUE(hex.empty());
    // A directory opens but cannot be read.
    EXPECT_FALSE(ComputeFileMd5(dir.path(), hex));
    EXPECT_TRUE(hex.empty());
}

}  // namespace
