// Turns a stream of bytes that should be UTF-8 into valid UTF-8, read by read: a character split across
// two reads is held back and completed by the next one, and every invalid sequence (the longest prefix
// of a sequence that cannot go on, or a byte that starts none) becomes U+FFFD, as browsers decode.
#pragma once

#include <cstddef>
#include <cstdint>

class Utf8TextCarry {
public:
    // Bytes that the text of `data` (behind any held-back bytes) takes as valid UTF-8; with `flush` a
    // held-back incomplete character at the end counts as one U+FFFD. Changes nothing.
    std::size_t MeasureText(const std::uint8_t* data, std::size_t length, bool flush) const;
    // Writes exactly MeasureText(data, length, flush) bytes to `out` and keeps the new held-back bytes.
    std::size_t WriteText(const std::uint8_t* data, std::size_t length, bool flush, std::uint8_t* out);

    std::size_t HeldBytes() const { return m_nHeld; }

private:
    std::uint8_t m_held[3] = {0, 0, 0};  // the start of an incomplete character
    std::size_t m_nHeld = 0;
};

// True when the bytes are UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing above
// U+10FFFF, no character cut off at the end.
bool IsValidUtf8(const std::uint8_t* data, std::size_t length);
