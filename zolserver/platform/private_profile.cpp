#include "platform/private_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/codepage.h"

namespace platform {
namespace {

enum class FileEncoding { Utf8, Utf8Bom, Utf16, Gbk };

struct Line {
    std::u16string text;  // without its line end
    std::u16string end;   // "\r\n", "\n" or empty for a last line without one
};

struct ProfileFile {
    bool exists = false;
    FileEncoding encoding = FileEncoding::Utf8;
    std::vector<Line> lines;
};

bool ReadWholeFile(const std::string& path, std::string& bytes, bool& exists) {
    bytes.clear();
    exists = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
    exists = true;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

std::u16string Decode(const std::string& bytes, FileEncoding& encoding) {
    std::u16string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        encoding = FileEncoding::Utf16;
        text.resize((bytes.size() - 2) / 2);
        if (!text.empty()) std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
        return text;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding = FileEncoding::Utf8Bom;
        std::string_view body(bytes.data() + 3, bytes.size() - 3);
        if (!Utf8ToUtf16(body, text)) text = GbkToUtf16Lossy(body);  // marked but broken: keep what reads
        return text;
    }
    if (Utf8ToUtf16(bytes, text)) {
        encoding = FileEncoding::Utf8;
        return text;
    }
    encoding = FileEncoding::Gbk;
    return GbkToUtf16Lossy(bytes);
}

bool Encode(const std::u16string& text, FileEncoding encoding, std::string& bytes) {
    switch (encoding) {
        case FileEncoding::Utf16:
            bytes.assign("\xFF\xFE", 2);
            bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
            return true;
        case FileEncoding::Utf8Bom: {
            std::string body;
            if (!Utf16ToUtf8(text, body)) return false;
            bytes = "\xEF\xBB\xBF" + body;
            return true;
        }
        case FileEncoding::Utf8:
            return Utf16ToUtf8(text, bytes);
        case FileEncoding::Gbk:
            return Utf16ToGbk(text, bytes);
    }
    return false;
}

bool LoadProfile(const std::string& path, ProfileFile& file) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes, file.exists)) return false;
    std::u16string text = Decode(bytes, file.encoding);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find(u'\n', start);
        Line line;
        if (lf == std::u16string::npos) {
            line.text = text.substr(start);
            start = text.size();
        } else {
            line.text = text.substr(start, lf - start);
            line.end = u"\n";
            start = lf + 1;
        }
        if (!line.end.empty() && !line.text.empty() && line.text.back() == u'\r') {
            line.text.pop_back();
            line.end = u"\r\n";
        }
        file.lines.push_back(std::move(line));
    }
    return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
    return s;
}

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// The section name of a "[name]" line.
bool SectionName(std::u16string_view line, std::u16string_view& name) {
    line = Trim(line);
    if (line.empty() || line.front() != u'[') return false;
    std::size_t close = line.find(u']');
    if (close == std::u16string_view::npos) return false;
    name = Trim(line.substr(1, close - 1));
    return true;
}

// The key and the raw value of a value line; a line without '=' is a key with an empty value.
bool KeyAndValue(std::u16string_view line, std::u16string_view& key, std::u16string_view& value) {
    line = Trim(line);
    if (line.empty() || line.front() == u';' || line.front() == u'[') return false;
    std::size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) {
        key = line;
        value = {};
    } else {
        key = Trim(line.substr(0, eq));
        value = Trim(line.substr(eq + 1));
    }
    return true;
}

std::u16string_view Unquote(std::u16string_view v) {
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

// Index of the header line of `section`, or -1.
long FindSection(const ProfileFile& file, std::u16string_view section) {
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        std::u16string_view name;
        if (SectionName(file.lines[i].text, name) && SameName(name, section)) return static_cast<long>(i);
    }
    return -1;
}

bool HasLineBreak(std::u16string_view s) {
    return s.find(u'\n') != std::u16string_view::npos || s.find(u'\r') != std::u16string_view::npos;
}

bool WriteFileReplacing(const std::string& path, const std::string& bytes, bool exists) {
    mode_t mode = 0644;
    if (exists) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), W_OK) != 0) return false;
        mode = st.st_mode & 07777;
    }
    return ReplaceFileAtomically(path, bytes, mode);
}

std::mutex& WriteMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::u16string_view CutToBufferChars(std::u16string_view v, std::size_t bufferChars) {
    if (bufferChars == 0) return {};
    if (v.size() <= bufferChars - 1) return v;
    std::size_t n = bufferChars - 1;
    if (n > 0 && v[n - 1] >= 0xD800 && v[n - 1] <= 0xDBFF) --n;  // keep a surrogate pair whole
    return v.substr(0, n);
}

bool ReadProfileValue(const std::string& path, std::u16string_view section, std::u16string_view key,
                      std::u16string& value) {
    value.clear();
    ProfileFile file;
    if (!LoadProfile(path, file)) return false;
    long header = FindSection(file, section);
    if (header < 0) return false;
    for (std::size_t i = static_cast<std::size_t>(header) + 1; i < file.lines.size(); ++i) {
        std::u16string_view name;
        if (SectionName(file.lines[i].text, name)) break;
        std::u16string_view k, v;
        if (KeyAndValue(file.lines[i].text, k, v) && SameName(k, key)) {
            value = std::u16string(Unquote(v));
            return true;
        }
    }
    return false;
}

std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue, std::size_t bufferChars,
                                       const std::string& path) {
    std::u16string value;
    if (!ReadProfileValue(path, section, key, value)) {
        while (!defaultValue.empty() && IsBlank(defaultValue.back())) defaultValue.remove_suffix(1);
        value = std::u16string(defaultValue);
    }
    return std::u16string(CutToBufferChars(value, bufferChars));
}

bool WritePrivateProfileString(std::u16string_view section, std::u16string_view key,
                               std::u16string_view value, const std::string& path) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    if (Trim(key).empty() || key.find(u'=') != std::u16string_view::npos ||
        section.find(u']') != std::u16string_view::npos) {
        return false;
    }
    std::lock_guard<std::mutex> lock(WriteMutex());
    ProfileFile file;
    if (!LoadProfile(path, file)) return false;

    std::u16string lineEnd = u"\r\n";
    for (const Line& l : file.lines) {
        if (!l.end.empty()) {
            lineEnd = l.end;
            break;
        }
    }
    auto insertAt = [&](std::size_t at, std::u16string text) {
        if (at > 0 && file.lines[at - 1].end.empty()) file.lines[at - 1].end = lineEnd;
        file.lines.insert(file.lines.begin() + static_cast<long>(at), Line{std::move(text), lineEnd});
    };

    std::u16string keyLine = std::u16string(Trim(key)) + u"=" + std::u16string(value);
    long header = FindSection(file, section);
    if (header < 0) {
        std::size_t at = file.lines.size();
        insertAt(at, u"[" + std::u16string(Trim(section)) + u"]");
        insertAt(at + 1, keyLine);
    } else {
        std::size_t lastContent = static_cast<std::size_t>(header);
        bool replaced = false;
        for (std::size_t i = static_cast<std::size_t>(header) + 1; i < file.lines.size(); ++i) {
            std::u16string_view name;
            if (SectionName(file.lines[i].text, name)) break;
            std::u16string_view k, v;
            if (KeyAndValue(file.lines[i].text, k, v) && SameName(k, key)) {
                // The key keeps its spelling in the file.
                file.lines[i].text = std::u16string(k) + u"=" + std::u16string(value);
                replaced = true;
                break;
            }
            if (!Trim(file.lines[i].text).empty()) lastContent = i;
        }
        if (!replaced) insertAt(lastContent + 1, keyLine);
    }

    std::u16string text;
    for (const Line& l : file.lines) {
        text += l.text;
        text += l.end;
    }
    std::string bytes;
    if (!Encode(text, file.encoding, bytes)) return false;
    return WriteFileReplacing(path, bytes, file.exists);
}

}  // namespace platform
