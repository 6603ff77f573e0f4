// The one writer of the binary records that instruments read: a zero-filled area of fixed size
// with little-endian fields written at their byte offsets. Every byte not written stays 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/codepage.h"

class LeRecord {
public:
    explicit LeRecord(std::size_t size) : bytes_(size, '\0') {}

    void U8(std::size_t at, std::int64_t v) { Put(at, static_cast<std::uint64_t>(v), 1); }
    void I16(std::size_t at, std::int64_t v) { Put(at, static_cast<std::uint64_t>(v), 2); }
    void I32(std::size_t at, std::int64_t v) { Put(at, static_cast<std::uint64_t>(v), 4); }
    void U32(std::size_t at, std::uint64_t v) { Put(at, v, 4); }
    void I64(std::size_t at, std::int64_t v) { Put(at, static_cast<std::uint64_t>(v), 8); }
    void F32(std::size_t at, float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Put(at, bits, 4);
    }
    void F64(std::size_t at, double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Put(at, bits, 8);
    }
    // A UTF-8 text in a field of `width` bytes: cut to width - 1 bytes at a character boundary,
    // the rest of the field zero.
    void Text(std::size_t at, std::size_t width, std::string_view utf8) {
        if (width == 0 || at + width > bytes_.size()) return;
        const std::string_view cut = platform::CutUtf8(utf8, width - 1);
        if (!cut.empty()) std::memcpy(bytes_.data() + at, cut.data(), cut.size());
    }
    // Raw bytes (a nested record) at `at`, as many as fit.
    void Bytes(std::size_t at, std::string_view raw) {
        if (raw.empty() || at >= bytes_.size()) return;
        const std::size_t n = raw.size() < bytes_.size() - at ? raw.size() : bytes_.size() - at;
        std::memcpy(bytes_.data() + at, raw.data(), n);
    }

    const std::vector<char>& bytes() const { return bytes_; }
    std::string_view view() const { return std::string_view(bytes_.data(), bytes_.size()); }
    // Appends the record to `out`.
    void AppendTo(std::vector<char>& out) const { out.insert(out.end(), bytes_.begin(), bytes_.end()); }

private:
    void Put(std::size_t at, std::uint64_t v, std::size_t width) {
        if (at + width > bytes_.size()) return;
        for (std::size_t i = 0; i < width; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }

    std::vector<char> bytes_;
};
