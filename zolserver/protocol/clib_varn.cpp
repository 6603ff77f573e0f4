#include "protocol/clib_varn.h"

#include <cstring>

int Clib_varn::FindText(std::string_view text, std::string_view pattern, int start) {
    if (start < 0 || static_cast<std::size_t>(start) > text.size()) return -1;
    std::size_t at = text.find(pattern, static_cast<std::size_t>(start));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool Clib_varn::GetKeyValue(std::string_view text, std::string_view key, std::string_view terminator,
                            std::string& out) {
    out.clear();
    int keyAt = FindText(text, key, 0);
    if (keyAt < 0) return false;
    int end = FindText(text, terminator, keyAt);
    if (end < 0) return false;
    std::size_t valueAt = static_cast<std::size_t>(keyAt) + key.size() + 3;
    if (static_cast<std::size_t>(end) > valueAt) out.assign(text.substr(valueAt, end - valueAt));
    return true;
}

void Clib_varn::ToUpper(std::string& s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

void Clib_varn::TrimLeft(std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    s.erase(0, i);
}

void Clib_varn::TrimRight(std::string& s) {
    std::size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1])) --n;
    s.resize(n);
}

void Clib_varn::TrimLeftText(char* text) {
    std::size_t i = 0;
    while (text[i] != '\0' && IsBlank(text[i])) ++i;
    if (i > 0) std::memmove(text, text + i, std::strlen(text + i) + 1);
}

void Clib_varn::TrimRightText(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && IsBlank(text[n - 1])) text[--n] = '\0';
}

void Clib_varn::ReplaceChar(std::string& s, char from, char to) {
    for (char& c : s) {
        if (c == from) c = to;
    }
}
