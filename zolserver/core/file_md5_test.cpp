#include "core/file_md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "temp_dir.h"

using testing_support::TempDir;
using testing_support::WriteFileBytes;

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(path, bytes));
}

// What the system's md5sum says of the file.
std::string Md5sumOf(const std::string& path) {
    std::FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return "";
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    return got ? std::string(line, 32) : "";
}

struct Vector {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
TEST(FileMd5, Rfc1321Vectors) {
    TempDir dir;
    const Vector vectors[] = {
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
    for (const Vector& v : vectors) {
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
