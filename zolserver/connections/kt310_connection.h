// What one connection of the KT310 listener keeps: its request record, the serial number it
// claimed, the texts and flags of its commands, and its history uploads. Written by the
// connection's receive thread before it posts work, read by the main thread while it works for
// the connection (connections/connection_busy.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/table_text.h"
#include "history/csv_text_table.h"
#include "history/history_records.h"
#include "history/rx9_records.h"
#include "platform/atomic_cell.h"

enum DeviceFamilyCode : std::int32_t {
    kFamilyNone = 0,
    kFamilyKt310 = 4,  // "slm"
    kFamilyRx9 = 5,    // "site"
    kFamilyCcmts = 6,  // "c-cmts"
};

struct KT310SessionInfo {
    char categoryId[10];
    char categoryName[50];
    char categoryFunction[50];
    char deviceType[50];
    char serialNumber[20];
    char softwareVersion[30];
    char deviceMac[20];
    char wifiMac[20];
    char cmMac[20];
    char softwareVersions[9][20];
    char hardwareVersions[3][20];
    char firmwareVersion[50];
    char optionState[50];
    char calibrationDate[20];
    char verificationDate[20];
    char peerIp[20];
    std::uint8_t categorySet;
    std::uint8_t enrolled;
    // [0] device MAC, [1] WiFi MAC, [2] CM MAC, [3] software versions, [4] hardware versions,
    // [5] firmware version, [6] option state, [7] calibration dates
    std::uint8_t itemEnrolled[8];
    std::uint8_t historyDuplicate;
    std::int32_t externId;
    std::int64_t deviceId;
    std::int32_t familyCode;

    bool operator==(const KT310SessionInfo&) const = default;
};

// Guards the online serials of every connection (the KT310 connections' onlineSerials and the
// set-top boxes' serials) across a registration's duplicate test and claim and a connection's
// reset, so that two registrations of one serial number cannot both pass and no test reads a
// serial being cleared.
extern std::mutex g_onlineSerialLock;

struct Kt310Connection {
    // The request record of the connection (g_kt310Sessions).
    KT310SessionInfo sessions{};
    // The serial number that the connection's registration claimed.
    char onlineSerials[20]{};
    TableText<char> channelTableNames;
    // The user id of the sync commands lives with the history records, which read it.
    TableText<char> userPasswords;
    TableText<char> workOrderIds;
    TableText<char> projectIds;
    TableText<char> gisPushParams;
    // Announced uploads; set by a command, polled by the upload handler.
    platform::AtomicCell<std::uint8_t> gisPushPending{};
    platform::AtomicCell<std::uint8_t> ccmtsPushPending{};
    // Reply texts of the firmware version and download path requests.
    TableText<char> replyTexts;
    // The CSV text of the history upload in progress.
    CsvTextTable csvTable;
    CsvHistoryTables csvHistory;
    Rx9HistoryTables rx9History;

    // What connection k's start and end do: the account leaves the connected-user registry, then
    // the whole record is as the process started it, the serial emptied under g_onlineSerialLock.
    // The busy flag's hand-shake guarantees that the main thread no longer works for k.
    void Reset(int k);

    bool operator==(const Kt310Connection&) const = default;
};

void StoreSessionTextImpl(char* field, std::size_t size, const std::string& text);

// Copies `text` into a fixed field, cut so that its NUL always fits (never inside a GBK character).
template <std::size_t N>
void StoreSessionText(char (&field)[N], const std::string& text) {
    StoreSessionTextImpl(field, N, text);
}
