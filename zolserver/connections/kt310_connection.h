// What one connection of the KT310 listener keeps: its request record, the serial number it
// claimed, the texts and flags of its commands, and its history uploads. Written by the thread that
// serves the connection (the device loop until it has registered, its own thread from then on)
// before it posts work, read by the main thread while it works for the connection
// (connections/connection_busy.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "connections/download_records.h"
#include "connections/upload_steps.h"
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
    // The connection's requests that the main thread has not served yet (posted with a token of
    // platform/thread_queue.h); its next command waits until this is 0.
    platform::AtomicCell<std::uint32_t> requestsInFlight{};
    // The serial number that the connection's registration claimed.
    char onlineSerials[20]{};
    TableText<char> channelTableNames;
    // The user id of the sync commands lives with the history records, which read it.
    TableText<char> userPasswords;
    // 1 when the last 20318 came with a password (the two-parameter form): the check compares it,
    // also an empty one.
    std::uint8_t passwordGiven = 0;
    TableText<char> workOrderIds;
    TableText<char> projectIds;
    TableText<char> gisPushParams;
    // Announced uploads of GIS (20323, its second text in gisPushParams) and C-CMTS (20327)
    // records: set to 1 by the command on the serving thread before it answers "#111"; the upload
    // handler takes an upload of the kind only when its flag is 1, and clears it.
    platform::AtomicCell<std::uint8_t> gisPushPending{};
    platform::AtomicCell<std::uint8_t> ccmtsPushPending{};
    // The answers of the download requests, left by the main thread for its own answer (UTF-8
    // texts, sent in the system code page): firmware version (16) and download path (17), the
    // template (18) and user (20) channel-table lists, the C-CMTS timing (62).
    TableText<char> replyTexts;
    TableText<char> upgradePaths;
    TableText<char> templateTableNames;
    TableText<char> userTableNames;
    TableText<char> ccmtsTimingTexts;
    // One channel table (19, 21), with its flag: 1 when the reply holds a table to send.
    ChannelTableReply templateTableReplies;
    ChannelTableReply userTableReplies;
    std::uint8_t templateTableReady = 0;
    std::uint8_t userTableReady = 0;
    // The work-order list text (23, 24) and one work order's data (25, 26) with its flag.
    TableText<char> workOrderListTexts;
    WorkOrderDataRecord workOrderRecords;
    std::uint8_t workOrderReady = 0;
    // An autotest project (27, 28), one flag for both.
    Kt310ProjectRecord kt310ProjectRecords;
    Rx9ProjectRecord rx9ProjectRecords;
    std::uint8_t projectReady = 0;
    // The user whose check (22) succeeded on this connection, UTF-8; the work-order, project and
    // push requests serve only that user. Written and read by the main thread only.
    TableText<char> checkedUserIds;
    // Admitted uploads, for the receive handler of the CSV and RX9 uploads: set to 1 by the main
    // thread when requests 29 (CSV) and 30 (RX9 BIN) admit an upload, before it answers "#111",
    // and to 0 when they refuse one; the receive handler takes the next upload of its kind only
    // when its flag is 1, and clears it. The GIS and C-CMTS flags above are set by the commands
    // 20323 and 20327 on the serving thread itself.
    platform::AtomicCell<std::uint8_t> csvPushPending{};
    platform::AtomicCell<std::uint8_t> rx9PushPending{};
    // The CSV text of the history upload in progress.
    CsvTextTable csvTable;
    CsvHistoryTables csvHistory;
    Rx9HistoryTables rx9History;
    // The steps of the history upload in progress (connections/upload_steps.h).
    UploadStepState uploadSteps;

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

// The text a fixed field holds: up to its NUL, or the whole field.
template <std::size_t N>
std::string SessionText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}
