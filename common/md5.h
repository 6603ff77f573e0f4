// MD5 (RFC 1321) through libcrypto's EVP digest: the one MD5 of both programs (Pontrel's hixie-76
// handshake answer, ZolServer's GIS file check code).
#pragma once

#include <cstddef>

namespace common {

// A digest fed piece by piece; any length, also beyond 4 GiB.
class Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    // False when libcrypto refused a step; the digest is then no check code.
    bool Update(const void* data, std::size_t length);
    // The 16 bytes of what was fed; the object takes nothing more after it.
    bool Final(unsigned char (&digest)[16]);

private:
    void* context_ = nullptr;
    bool failed_ = false;
};

// The digest of `length` bytes in one step.
bool ComputeMd5(const void* data, std::size_t length, unsigned char (&digest)[16]);

}  // namespace common
