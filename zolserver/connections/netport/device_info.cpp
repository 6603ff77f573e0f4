/*
 * Keeps what a platform device reported about itself in the record of its connection, and gives it
 * back as UTF-16 text. The public functions are thin: most name a member of NetportDeviceInfo by
 * pointer and pass it to a shared helper, one pair for the growing lists and one for the fixed
 * char fields. Lists hold UTF-16 as given, while the char fields hold GBK, converted on the way in
 * and out. Writers of lists, fields and the id hold g_netportInfoLock exclusively and their
 * readers hold it shared.
 */
#include "connections/netport/device_info.h"

#include <cstring>

#include "connections/connection_tables.h"
#include "core/rw_lock.h"
#include "platform/codepage.h"

namespace {

// Connection numbers outside the table reach no record; getters then give empty values.
NetportDeviceInfo* RecordOf(int connection) {
    // The upper bound is inclusive because the table runs from entry 0 to entry kNetDeviceCount.
    return connection >= 0 && connection <= kNetDeviceCount
               ? &g_netDeviceConnections.At(connection).netportDeviceInfo
               : nullptr;
}

// Ties g_netportInfoLock to a scope, so the early returns for a missing record release it too.
// Copying is deleted because a second destructor would release the lock again.
class InfoHold {
public:
    explicit InfoHold(RwLockState mode) { AcquireRwLock(g_netportInfoLock, mode); }
    ~InfoHold() { ReleaseRwLock(g_netportInfoLock); }
    InfoHold(const InfoHold&) = delete;
    InfoHold& operator=(const InfoHold&) = delete;
};

using ListField = std::vector<std::u16string> NetportDeviceInfo::*;

void AppendToList(int connection, ListField field, const std::u16string& text) {
    InfoHold hold(Exclusive);
    NetportDeviceInfo* record = RecordOf(connection);
    if (record == nullptr) return;
    std::vector<std::u16string>& list = record->*field;
    if (text.empty()) {
        list.clear();
    } else {
        list.push_back(text);
    }
}

// The result is a copy made before the hold ends, so a caller never keeps a reference into a list
// that another thread may clear or grow.
std::u16string ListElement(int connection, ListField field, int index) {
    InfoHold hold(Shared);
    NetportDeviceInfo* record = RecordOf(connection);
    if (record == nullptr || index < 0) return {};
    const std::vector<std::u16string>& list = record->*field;
    return static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)]
                                                         : std::u16string();
}

// N is deduced from the member array, and the cut to N - 1 bytes leaves room for the terminating
// zero: a 50-byte field keeps at most 49 bytes. Conversion and cut come before the lock to keep
// the exclusive hold short. The cut is a view into gbk, which must therefore live until the copy
// is done.
template <std::size_t N>
void SetField(int connection, char (NetportDeviceInfo::*field)[N], const std::u16string& text) {
    std::string gbk = text.empty() ? std::string() : platform::Utf16ToGbkLossy(text);
    std::string_view cut = platform::CutGbk(gbk, N - 1);
    InfoHold hold(Exclusive);
    NetportDeviceInfo* record = RecordOf(connection);
    if (record == nullptr) return;
    char(&target)[N] = record->*field;
    // Zeroing the whole field first terminates the text and leaves no tail of a longer earlier
    // one.
    std::memset(target, 0, N);
    std::memcpy(target, cut.data(), cut.size());
}

template <std::size_t N>
std::u16string GetField(int connection, char (NetportDeviceInfo::*field)[N]) {
    std::string gbk;
    {
        // The inner block ends the shared hold once the bytes are copied, so the conversion runs
        // without the lock.
        InfoHold hold(Shared);
        NetportDeviceInfo* record = RecordOf(connection);
        if (record == nullptr) return {};
        const char(&source)[N] = record->*field;
        gbk.assign(source, strnlen(source, N));
    }
    return platform::GbkToUtf16Lossy(gbk);
}

}  // namespace

void AppendNetportCategoryId(int connection, const std::u16string& text) {
    AppendToList(connection, &NetportDeviceInfo::categoryIds, text);
}
void AppendNetportCategoryName(int connection, const std::u16string& text) {
    AppendToList(connection, &NetportDeviceInfo::categoryNames, text);
}
void AppendNetportFunctionName(int connection, const std::u16string& text) {
    AppendToList(connection, &NetportDeviceInfo::functionNames, text);
}

std::u16string GetNetportCategoryId(int connection, int index) {
    return ListElement(connection, &NetportDeviceInfo::categoryIds, index);
}
std::u16string GetNetportCategoryName(int connection, int index) {
    return ListElement(connection, &NetportDeviceInfo::categoryNames, index);
}
std::u16string GetNetportFunctionName(int connection) {
    return ListElement(connection, &NetportDeviceInfo::functionNames, 0);
}

// Counts the ids only. Names are appended by separate calls, so an index below this count can
// still give an empty name.
int GetNetportCategoryCount(int connection) {
    InfoHold hold(Shared);
    NetportDeviceInfo* record = RecordOf(connection);
    return record == nullptr ? 0 : static_cast<int>(record->categoryIds.size());
}

void SetNetportDisplayName(int connection, const std::u16string& text) {
    SetField(connection, &NetportDeviceInfo::displayName, text);
}
void SetNetportSerial(int connection, const std::u16string& text) {
    SetField(connection, &NetportDeviceInfo::serial, text);
}
void SetNetportVersion(int connection, const std::u16string& text) {
    SetField(connection, &NetportDeviceInfo::version, text);
}
void SetNetportIp(int connection, const std::u16string& text) {
    SetField(connection, &NetportDeviceInfo::ip, text);
}

std::u16string GetNetportDisplayName(int connection) {
    return GetField(connection, &NetportDeviceInfo::displayName);
}
std::u16string GetNetportSerial(int connection) { return GetField(connection, &NetportDeviceInfo::serial); }
std::u16string GetNetportVersion(int connection) { return GetField(connection, &NetportDeviceInfo::version); }
std::u16string GetNetportIp(int connection) { return GetField(connection, &NetportDeviceInfo::ip); }

void SetNetportDbId(int connection, std::int32_t id) {
    InfoHold hold(Exclusive);
    if (NetportDeviceInfo* record = RecordOf(connection)) record->dbId = id;
}

// A result of 0 does not tell a number outside the table from a record whose id is 0, the value
// after a reset.
std::int32_t GetNetportDbId(int connection) {
    InfoHold hold(Shared);
    NetportDeviceInfo* record = RecordOf(connection);
    return record == nullptr ? 0 : record->dbId;
}

void ResetNetportDeviceInfo(int connection) {
    // RecordOf serves only as the range check here; the reset is called on the connection's entry,
    // which contains the device info.
    if (RecordOf(connection) != nullptr) g_netDeviceConnections.At(connection).Reset(connection);
}
