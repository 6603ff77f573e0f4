#include "utf8_text.h"

#include <cstring>

namespace {

bool InRange(std::uint8_t b, std::uint8_t lower, std::uint8_t upper) { return b >= lower && b <= upper; }

// The length of the complete, valid multibyte character at `s`, or 0.
std::size_t ValidSequenceLength(const std::uint8_t* s, std::size_t n) {
    const std::uint8_t b = s[0];
    if (b >= 0xC2 && b <= 0xDF) return n >= 2 && InRange(s[1], 0x80, 0xBF) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        const std::uint8_t lower = b == 0xE0 ? 0xA0 : 0x80, upper = b == 0xED ? 0x9F : 0xBF;
        return n >= 3 && InRange(s[1], lower, upper) && InRange(s[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const std::uint8_t lower = b == 0xF0 ? 0x90 : 0x80, upper = b == 0xF4 ? 0x8F : 0xBF;
        return n >= 4 && InRange(s[1], lower, upper) && InRange(s[2], 0x80, 0xBF) && InRange(s[3], 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

// Decodes held-back bytes, then `data`, as a browser's UTF-8 decoder does, and counts (and with Write
// writes) the valid text: each invalid sequence becomes U+FFFD and the byte that broke it is read again.
template <bool Write>
std::size_t Sanitize(const std::uint8_t* held, std::size_t nHeld, const std::uint8_t* data,
                     std::size_t length, bool flush, std::uint8_t* out, std::uint8_t* newHeld,
                     std::size_t& nNewHeld) {
    std::size_t o = 0;
    std::uint8_t seq[4];
    std::size_t n = 0;       // bytes of the character under way
    std::size_t needed = 0;  // continuation bytes it needs in all
    std::uint8_t lower = 0x80, upper = 0xBF;

    auto replacement = [&] {
        if constexpr (Write) {
            out[o] = 0xEF;
            out[o + 1] = 0xBF;
            out[o + 2] = 0xBD;
        }
        o += 3;
    };
    auto feed = [&](std::uint8_t b) {
        for (;;) {
            if (needed == 0) {
                if (b < 0x80) {
                    if constexpr (Write) out[o] = b;
                    ++o;
                    return;
                }
                if (b >= 0xC2 && b <= 0xDF) {
                    needed = 1;
                } else if (b >= 0xE0 && b <= 0xEF) {
                    if (b == 0xE0) lower = 0xA0;  // no overlong forms
                    if (b == 0xED) upper = 0x9F;  // no surrogates
                    needed = 2;
                } else if (b >= 0xF0 && b <= 0xF4) {
                    if (b == 0xF0) lower = 0x90;
                    if (b == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
                    needed = 3;
                } else {
                    replacement();
                    return;
                }
                seq[0] = b;
                n = 1;
                return;
            }
            if (b < lower || b > upper) {
                needed = 0;
                n = 0;
                lower = 0x80;
                upper = 0xBF;
                replacement();
                continue;  // the breaking byte starts afresh
            }
            lower = 0x80;
            upper = 0xBF;
            seq[n++] = b;
            if (n == needed + 1) {
                if constexpr (Write) std::memcpy(out + o, seq, n);
                o += n;
                needed = 0;
                n = 0;
            }
            return;
        }
    };

    for (std::size_t i = 0; i < nHeld; ++i) feed(held[i]);
    std::size_t i = 0;
    while (i < length) {
        if (needed == 0) {
            // Runs of ASCII are copied whole.
            std::size_t run = i;
            while (run + 8 <= length) {
                std::uint64_t word;
                std::memcpy(&word, data + run, 8);
                if (word & 0x8080808080808080ULL) break;
                run += 8;
            }
            while (run < length && data[run] < 0x80) ++run;
            if (run > i) {
                if constexpr (Write) std::memcpy(out + o, data + i, run - i);
                o += run - i;
                i = run;
                continue;
            }
            // A whole valid character is copied as it stands; anything else takes the careful path.
            const std::size_t valid = ValidSequenceLength(data + i, length - i);
            if (valid != 0) {
                if constexpr (Write) std::memcpy(out + o, data + i, valid);
                o += valid;
                i += valid;
                continue;
            }
        }
        feed(data[i++]);
    }
    nNewHeld = 0;
    if (n != 0) {
        if (flush) {
            replacement();
        } else {
            if constexpr (Write) std::memcpy(newHeld, seq, n);
            nNewHeld = n;
        }
    }
    return o;
}

}  // namespace

std::size_t Utf8TextCarry::MeasureText(const std::uint8_t* data, std::size_t length, bool flush) const {
    std::size_t nNewHeld = 0;
    return Sanitize<false>(m_held, m_nHeld, data, length, flush, nullptr, nullptr, nNewHeld);
}

std::size_t Utf8TextCarry::WriteText(const std::uint8_t* data, std::size_t length, bool flush,
                                     std::uint8_t* out) {
    std::uint8_t newHeld[4];
    std::size_t nNewHeld = 0;
    const std::size_t written = Sanitize<true>(m_held, m_nHeld, data, length, flush, out, newHeld, nNewHeld);
    std::memcpy(m_held, newHeld, nNewHeld);
    m_nHeld = nNewHeld;
    return written;
}

bool IsValidUtf8(const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length;) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t valid = ValidSequenceLength(data + i, length - i);
        if (valid == 0) return false;
        i += valid;
    }
    return true;
}
