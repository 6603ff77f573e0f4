#include "core/file_md5.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool Md5DigestFile(std::FILE* file, unsigned char (&digest)[16]) {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return false;
    unsigned char chunk[4096];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n > 0 && EVP_DigestUpdate(context.get(), chunk, n) != 1) return false;
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file)) return false;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == sizeof digest;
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
