// Reads of packed little-endian fields at any byte offset of an instrument's binary record.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "the record readers assume a little-endian host");

template <class T>
T ReadLittleEndian(const std::uint8_t* bytes) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}
