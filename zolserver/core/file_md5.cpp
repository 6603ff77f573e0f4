#include "core/file_md5.h"

#include "common/md5.h"

bool Md5DigestFile(std::FILE* file, unsigned char (&digest)[16]) {
    common::Md5Digest md5;
    unsigned char chunk[4096];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (!md5.Update(chunk, n)) return false;
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file)) return false;
    return md5.Final(digest);
}

bool ComputeFileMd5(const std::string& path, std::string& hex) {
    hex.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char digest[16];
    const bool read = Md5DigestFile(file, digest);
    std::fclose(file);
    if (!read) return false;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return true;
}
