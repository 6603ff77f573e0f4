/*
 * Builds the quoted list of an `in` clause and keeps one comparison key per text, where an empty
 * key marks a text with more than ASCII.
 */
#include "dataservice/many_rows_text.h"

namespace {

// Empty for a text with more than ASCII.
std::string KeyOf(const std::string& utf8) {
    std::string key;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::string();
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // The empty text (or blanks) has a key of its own.
    return key.empty() ? std::string(1, '\0') : key;
}

}  // namespace

// The texts go in as they are, so they must be escaped already; an empty vector gives an empty
// text.
std::string QuotedInList(const std::vector<const std::string*>& escaped) {
    std::string list;
    for (const std::string* text : escaped) {
        if (!list.empty()) list += ',';
        list += '\'';
        list += *text;
        list += '\'';
    }
    return list;
}

bool DistinctTexts::SurelyNew(const std::string& utf8) const {
    if (wide_) return false;
    const std::string key = KeyOf(utf8);
    // A text without a key is surely new only while nothing is kept.
    return key.empty() ? keys_.empty() : keys_.count(key) == 0;
}

void DistinctTexts::Keep(const std::string& utf8) {
    const std::string key = KeyOf(utf8);
    if (key.empty()) wide_ = true;
    keys_.insert(key);
}
