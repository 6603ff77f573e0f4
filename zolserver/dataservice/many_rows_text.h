// What the statements that stand for many requests' statements share: how far a call for many
// came, the list of an `in` clause, and telling texts apart as the tables' collation
// (utf8mb3_general_ci) may not.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

// How far a call for many requests came (RegisterStbSerialNumbers, StoreStbAlarmBlocks).
struct ManyRowsOutcome {
    // The leading entries that are done: each its result (a failure with its log line, and
    // nothing of it sent).
    std::size_t taken = 0;
    // A statement failed: what the call sent is to be rolled back, and the entries run one by one.
    bool failed = false;
    // The entries from `taken` on cannot be told apart by statements for many (the table holds
    // texts that equal theirs only by its collation): they go one by one.
    bool restAlone = false;
};

// The escaped texts, each quoted, comma-separated.
std::string QuotedInList(const std::vector<const std::string*>& escaped);

// Texts (UTF-8) kept one after another, each known to differ from those before it as the
// collation compares them, or not: a text of ASCII only is compared with its letters in one case
// and its trailing blanks dropped; a text with more than ASCII may equal any other.
class DistinctTexts {
public:
    bool SurelyNew(const std::string& utf8) const;
    void Keep(const std::string& utf8);

private:
    std::set<std::string> keys_;
    bool wide_ = false;  // a text with more than ASCII is kept
};
