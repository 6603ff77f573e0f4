#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

enum class Encoding { Gbk, Utf8, Utf16 };

const char* IconvName(Encoding e) {
    switch (e) {
        case Encoding::Gbk:
            return "CP936";
        case Encoding::Utf8:
            return "UTF-8";
        case Encoding::Utf16:
            return "UTF-16LE";
    }
    return "UTF-8";
}

// One descriptor per direction and thread: iconv_open costs far more than a short conversion,
// and a descriptor must not be shared between threads.
class Converter {
public:
    Converter(Encoding from, Encoding to) : cd_(iconv_open(IconvName(to), IconvName(from))) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        return cd_;
    }

private:
    iconv_t cd_;
};

Converter& ConverterFor(Encoding from, Encoding to) {
    thread_local Converter gbkToUtf8(Encoding::Gbk, Encoding::Utf8);
    thread_local Converter utf8ToGbk(Encoding::Utf8, Encoding::Gbk);
    thread_local Converter gbkToUtf16(Encoding::Gbk, Encoding::Utf16);
    thread_local Converter utf16ToGbk(Encoding::Utf16, Encoding::Gbk);
    thread_local Converter utf8ToUtf16(Encoding::Utf8, Encoding::Utf16);
    thread_local Converter utf16ToUtf8(Encoding::Utf16, Encoding::Utf8);
    if (from == Encoding::Gbk) return to == Encoding::Utf8 ? gbkToUtf8 : gbkToUtf16;
    if (from == Encoding::Utf8) return to == Encoding::Gbk ? utf8ToGbk : utf8ToUtf16;
    return to == Encoding::Gbk ? utf16ToGbk : utf16ToUtf8;
}

// Length in bytes of the character that starts at `p` (at least 1, at most `left`), used to step
// over a character that cannot be converted.
std::size_t CharLength(Encoding e, const unsigned char* p, std::size_t left) {
    std::size_t n = 1;
    switch (e) {
        case Encoding::Gbk:
            if (p[0] >= 0x81 && p[0] <= 0xFE && left >= 2 && p[1] >= 0x40 && p[1] != 0x7F && p[1] != 0xFF)
                n = 2;
            break;
        case Encoding::Utf8: {
            std::size_t want = 1;
            if (p[0] >= 0xC2 && p[0] <= 0xDF) {
                want = 2;
            } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
                want = 3;
            } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
                want = 4;
            }
            if (want > left) break;
            std::size_t i = 1;
            while (i < want && (p[i] & 0xC0) == 0x80) ++i;
            if (i == want) n = want;
            break;
        }
        case Encoding::Utf16: {
            n = left >= 2 ? 2 : left;
            if (left >= 4) {
                unsigned hi = p[0] | (p[1] << 8);
                unsigned lo = p[2] | (p[3] << 8);
                if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) n = 4;
            }
            break;
        }
    }
    return n;
}

// Converts `in` into `out`. Strict: false on the first character that is invalid or has no
// form in the target. Lossy: such a character becomes one '?' and the conversion goes on.
bool Convert(Encoding from, Encoding to, const char* inData, std::size_t inSize, std::string& out,
             bool lossy) {
    out.clear();
    Converter& conv = ConverterFor(from, to);
    if (!conv.ok()) return false;
    iconv_t cd = conv.get();

    const std::string question = to == Encoding::Utf16 ? std::string("?\0", 2) : std::string("?");
    char* in = const_cast<char*>(inData);
    std::size_t inLeft = inSize;
    char buffer[4096];
    while (inLeft > 0) {
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        std::size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        out.append(buffer, dst - buffer);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ (invalid or unmappable) or EINVAL (a character cut off at the end).
        if (!lossy) {
            out.clear();
            return false;
        }
        std::size_t skip = CharLength(from, reinterpret_cast<unsigned char*>(in), inLeft);
        in += skip;
        inLeft -= skip;
        out += question;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state (none of our encodings keeps one, but the call is cheap).
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, dst - buffer);
    return true;
}

std::u16string BytesToU16(const std::string& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

bool ToUtf16(Encoding from, std::string_view in, std::u16string& out, bool lossy) {
    std::string bytes;
    bool ok = Convert(from, Encoding::Utf16, in.data(), in.size(), bytes, lossy);
    out = ok ? BytesToU16(bytes) : std::u16string();
    return ok;
}

bool FromUtf16(Encoding to, std::u16string_view in, std::string& out, bool lossy) {
    return Convert(Encoding::Utf16, to, reinterpret_cast<const char*>(in.data()), in.size() * 2, out, lossy);
}

}  // namespace

bool GbkToUtf8(std::string_view gbk, std::string& out) {
    return Convert(Encoding::Gbk, Encoding::Utf8, gbk.data(), gbk.size(), out, false);
}

bool Utf8ToGbk(std::string_view utf8, std::string& out) {
    return Convert(Encoding::Utf8, Encoding::Gbk, utf8.data(), utf8.size(), out, false);
}

bool GbkToUtf16(std::string_view gbk, std::u16string& out) { return ToUtf16(Encoding::Gbk, gbk, out, false); }

bool Utf16ToGbk(std::u16string_view utf16, std::string& out) {
    return FromUtf16(Encoding::Gbk, utf16, out, false);
}

bool Utf8ToUtf16(std::string_view utf8, std::u16string& out) {
    return ToUtf16(Encoding::Utf8, utf8, out, false);
}

bool Utf16ToUtf8(std::u16string_view utf16, std::string& out) {
    return FromUtf16(Encoding::Utf8, utf16, out, false);
}

std::string GbkToUtf8Lossy(std::string_view gbk) {
    std::string out;
    Convert(Encoding::Gbk, Encoding::Utf8, gbk.data(), gbk.size(), out, true);
    return out;
}

std::string Utf8ToGbkLossy(std::string_view utf8) {
    std::string out;
    Convert(Encoding::Utf8, Encoding::Gbk, utf8.data(), utf8.size(), out, true);
    return out;
}

std::u16string GbkToUtf16Lossy(std::string_view gbk) {
    std::u16string out;
    ToUtf16(Encoding::Gbk, gbk, out, true);
    return out;
}

std::string Utf16ToGbkLossy(std::u16string_view utf16) {
    std::string out;
    FromUtf16(Encoding::Gbk, utf16, out, true);
    return out;
}

std::string_view CutGbk(std::string_view gbk, std::size_t maxBytes) {
    if (gbk.size() <= maxBytes) return gbk;
    // GBK cannot be resynchronised from the middle: walk from the start.
    std::size_t i = 0;
    while (i < maxBytes) {
        unsigned char c = static_cast<unsigned char>(gbk[i]);
        std::size_t n = (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) ? 2 : 1;
        if (i + n > maxBytes) break;
        i += n;
    }
    return gbk.substr(0, i);
}

std::string_view CutUtf8(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    std::size_t i = maxBytes;
    // Step back over continuation bytes to the start of the character that the cut would split.
    while (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) --i;
    return utf8.substr(0, i);
}

}  // namespace platform
