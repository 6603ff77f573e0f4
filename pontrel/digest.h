// SHA-1 and Base64 of our own, for the WebSocket handshake answers (MD5 is common/md5.h). No heap
// use, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

// SHA-1 (FIPS 180-4) of `length` bytes into 20 bytes, H0 first, each word most significant byte first.
// Always returns 1.
int ComputeSha1Digest(std::uint8_t* digest, const std::uint8_t* data, std::uint32_t length);

// Base64 (RFC 4648 section 4, standard alphabet, '=' padding, no line breaks) of `length` bytes into
// `out`, followed by a NUL. `out` must hold Base64EncodedLength(length) + 1 bytes. Returns the number of
// characters written, without the NUL.
std::size_t EncodeBase64(const std::uint8_t* data, std::size_t length, char* out);
constexpr std::size_t Base64EncodedLength(std::size_t length) { return (length + 2) / 3 * 4; }

// Base64 of exactly 20 bytes: 28 characters, the last of them the only '=', then a NUL, into a buffer of
// 30 bytes whose last byte is left alone. Returns 29, the bytes written with the NUL.
int EncodeBase64Of20Bytes(const std::uint8_t* data, char* out);
