#include "digest.h"

#include <cstring>

namespace {

constexpr std::size_t kBlockBytes = 64;

// The Merkle-Damgard padding of SHA-1: every 64-byte block goes through a local block buffer, the
// last one padded with 0x80, zeros and the big-endian bit count.
template <class Compress>
void HashBlocks(const std::uint8_t* data, std::uint32_t length, Compress&& compress) {
    std::uint8_t block[kBlockBytes];
    const std::uint32_t fullBlocks = length / kBlockBytes;
    for (std::uint32_t i = 0; i < fullBlocks; ++i) {
        std::memcpy(block, data + static_cast<std::size_t>(i) * kBlockBytes, kBlockBytes);
        compress(block);
    }
    const std::size_t rest = length % kBlockBytes;
    if (rest != 0) std::memcpy(block, data + static_cast<std::size_t>(fullBlocks) * kBlockBytes, rest);
    block[rest] = 0x80;
    if (rest >= kBlockBytes - 8) {
        // No room for the bit count: it takes a block of its own.
        std::memset(block + rest + 1, 0, kBlockBytes - rest - 1);
        compress(block);
        std::memset(block, 0, kBlockBytes - 8);
    } else {
        std::memset(block + rest + 1, 0, kBlockBytes - 8 - rest - 1);
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
    for (int i = 0; i < 8; ++i) block[kBlockBytes - 8 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress(block);
}

constexpr std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Sha1Compress(std::uint32_t h[5], const std::uint8_t* block) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 |
               static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
    }
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int ComputeSha1Digest(std::uint8_t* digest, const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    HashBlocks(data, length, [&h](const std::uint8_t* block) { Sha1Compress(h, block); });
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    }
    return 1;
}

std::size_t EncodeBase64(const std::uint8_t* data, std::size_t length, char* out) {
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16 |
                                static_cast<std::uint32_t>(data[i + 1]) << 8 | data[i + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = kBase64Alphabet[v & 63];
    }
    const std::size_t rest = length - i;
    if (rest != 0) {
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}

int EncodeBase64Of20Bytes(const std::uint8_t* data, char* out) {
    return static_cast<int>(EncodeBase64(data, 20, out)) + 1;
}
