// What the registrations of zol.dev_list share for a device they already hold: the row comes
// online again and takes the address and version the device reports now.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class SqlTransaction;

// The UTF-8 of a text, cut to `maxBytes` at a character boundary.
std::string CutUtf8Of(const std::u16string& text, std::size_t maxBytes);

// Characters 9 to 16 of a serial number: the device type that it carries (empty when there are none).
std::u16string SerialTypeText(const std::u16string& serial);
// The card type that a serial number carries: the decimal value of its type text (0 when there is
// none or it is no number).
int SerialCardType(const std::u16string& serial);

// The values of the device's row as read back (UTF-8).
struct StoredDeviceRow {
    std::string status;
    std::string ip;
    std::string version;
};

enum class RowRefresh {
    kDone,
    kFailed,           // a statement failed (reconnected)
    kNothingReported,  // neither address nor version; the caller logs it (no reconnect)
};

// Sets `status` to '1' when it was '0', then writes the reported address and version (UTF-8, cut
// to their columns) that are not empty, when one of them differs from the stored value; `where`
// selects the device's row.
RowRefresh RefreshKnownDeviceRow(SqlTransaction& txn, const std::string& where, const StoredDeviceRow& stored,
                                 std::string_view ip, std::string_view version);

// What RefreshKnownDeviceRow writes, worked out before any statement: whether the row comes
// online, and the set list of the address and version that differ (empty when neither does).
struct DeviceRowRefresh {
    bool online = false;
    std::string setList;
};
// kDone with the plan, kNothingReported (neither address nor version), or kFailed (a text cannot
// be escaped; nothing is sent, no reconnect).
RowRefresh PlanKnownDeviceRow(SqlTransaction& txn, const StoredDeviceRow& stored, std::string_view ip,
                              std::string_view version, DeviceRowRefresh& plan);
