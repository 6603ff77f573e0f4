// Display names of zol.dev_list: a new device whose name another row has already gets the first
// free "name(n)". The number never makes the name longer than its column allows: the stem is
// shortened instead, so that every candidate is a different text and the search ends.
#pragma once

#include <cstddef>
#include <string>

class SqlTransaction;

enum class NameMeasure {
    kGbkBytes,   // the name is kept in a GBK record field
    kUtf8Bytes,  // the name is kept as UTF-8
};

// The most candidates tried before the search gives up.
constexpr int kMaxNameSuffix = 100000;

// Replaces `name` by the first of name, name(1), name(2)... that no `sz_remark` holds, each at most
// `maxBytes` long by `measure`. False when a select failed (the connection is reconnected) or no
// candidate up to kMaxNameSuffix is free (logged).
bool MakeUniqueRemark(SqlTransaction& txn, std::u16string& name, std::size_t maxBytes, NameMeasure measure);
