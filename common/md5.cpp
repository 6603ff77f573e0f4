#include "common/md5.h"

#include <openssl/evp.h>

namespace common {

namespace {

EVP_MD_CTX* Context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Md5Digest::Md5Digest() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    context_ = context;
    failed_ = context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1;
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(Context(context_)); }

bool Md5Digest::Update(const void* data, std::size_t length) {
    if (failed_) return false;
    if (length > 0 && EVP_DigestUpdate(Context(context_), data, length) != 1) failed_ = true;
    return !failed_;
}

bool Md5Digest::Final(unsigned char (&digest)[16]) {
    if (failed_) return false;
    // Whatever comes after the end is refused.
    failed_ = true;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(Context(context_), digest, &length) == 1 && length == sizeof digest;
}

bool ComputeMd5(const void* data, std::size_t length, unsigned char (&digest)[16]) {
    Md5Digest md5;
    return md5.Update(data, length) && md5.Final(digest);
}

}  // namespace common
