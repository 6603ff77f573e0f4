// Builds binary test fixtures byte by byte: little-endian numbers at any offset, unaligned.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

// A buffer of fixed length whose setters return the object, so that writes chain. A write past the
// end throws std::out_of_range, after storing the bytes that fit; a later write replaces an
// earlier one.
class LeBytes {
public:
    explicit LeBytes(std::size_t length, uint8_t fill = 0) : bytes_(length, fill) {}

    LeBytes& U8(std::size_t at, uint8_t v) {
        bytes_.at(at) = v;
        return *this;
    }
    LeBytes& I16(std::size_t at, int16_t v) { return Le(at, static_cast<uint16_t>(v), 2); }
    LeBytes& U16(std::size_t at, uint16_t v) { return Le(at, v, 2); }
    LeBytes& I32(std::size_t at, int32_t v) { return Le(at, static_cast<uint32_t>(v), 4); }
    LeBytes& F32(std::size_t at, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return Le(at, bits, 4);
    }
    LeBytes& F64(std::size_t at, double v) {
        uint64_t bits;
        // The low half goes first: 1.0 is 0x3FF0000000000000, so four zero bytes come before 00 00
        // F0 3F.
        std::memcpy(&bits, &v, 8);
        Le(at, static_cast<uint32_t>(bits), 4);
        return Le(at + 4, static_cast<uint32_t>(bits >> 32), 4);
    }
    // Writes the characters alone, with no terminator or length.
    LeBytes& Text(std::size_t at, const std::string& v) {
        for (std::size_t i = 0; i < v.size(); ++i) bytes_.at(at + i) = static_cast<uint8_t>(v[i]);
        return *this;
    }
    LeBytes& Bytes(std::size_t at, const std::vector<uint8_t>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) bytes_.at(at + i) = v[i];
        return *this;
    }

    // A view into the buffer, valid only while this object lives; str() copies.
    std::span<const uint8_t> span() const { return bytes_; }
    std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    // Shifting makes the order independent of the host: 0x1234 with width 2 becomes 34 12.
    LeBytes& Le(std::size_t at, uint32_t v, int width) {
        for (int i = 0; i < width; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

}  // namespace testing_support
