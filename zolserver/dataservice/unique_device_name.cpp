#include "dataservice/unique_device_name.h"

#include "dataservice/sql_transaction.h"
#include "platform/codepage.h"

namespace {

std::size_t Measure(const std::u16string& text, NameMeasure measure) {
    std::string bytes;
    if (measure == NameMeasure::kGbkBytes) {
        bytes = platform::Utf16ToGbkLossy(text);
    } else {
        platform::Utf16ToUtf8(text, bytes);
    }
    return bytes.size();
}

void DropLastCharacter(std::u16string& text) {
    if (text.empty()) return;
    text.pop_back();
    // Never leave half of a surrogate pair.
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
}

// kDone when a device has the name, kNotFound when it is free, kFailed when it cannot be looked up.
TxnResult FindRemark(SqlTransaction& txn, const std::u16string& name) {
    std::string utf8;
    std::string escaped;
    if (!platform::Utf16ToUtf8(name, utf8) || !txn.Utf8Text(utf8, escaped)) return TxnResult::kFailed;
    return txn.FindRow("dev_list", "`sz_remark`='" + escaped + "'");
}

}  // namespace

bool MakeUniqueRemark(SqlTransaction& txn, std::u16string& name, std::size_t maxBytes, NameMeasure measure) {
    TxnResult taken = FindRemark(txn, name);
    if (taken == TxnResult::kFailed) return false;
    if (taken == TxnResult::kNotFound) return true;
    std::u16string stem = name;
    for (int n = 1; n <= kMaxNameSuffix; ++n) {
        const std::string digits = std::string("(").append(std::to_string(n)) + ")";
        const std::u16string suffix(digits.begin(), digits.end());
        while (!stem.empty() && Measure(stem + suffix, measure) > maxBytes) DropLastCharacter(stem);
        const std::u16string candidate = stem + suffix;
        taken = FindRemark(txn, candidate);
        if (taken == TxnResult::kFailed) return false;
        if (taken == TxnResult::kNotFound) {
            name = candidate;
            return true;
        }
    }
    txn.Log("设备名称(%s)的重名设备过多,无法生成新的设备名称...", platform::Utf16ToGbkLossy(name).c_str());
    return false;
}
