// The request record of each connection of the KT310 listener and the tables indexed the same way:
// written by the connection's receive thread before it posts work, read by the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

constexpr int kKt310ConnectionCount = 1000;  // connection numbers 1 to 1000; entry 0 stays empty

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
};

extern KT310SessionInfo g_kt310Sessions[kKt310ConnectionCount + 1];

extern char g_kt310OnlineSerials[kKt310ConnectionCount + 1][20];
// Guards the online serials of every connection (these and the set-top boxes' g_stbSerials)
// across a registration's duplicate test and claim and a connection's reset, so that two
// registrations of one serial number cannot both pass and no test reads a serial being cleared.
extern std::mutex g_onlineSerialLock;
extern std::string g_kt310ChannelTableNames[kKt310ConnectionCount + 1];
// The user ids of the sync commands live with the history records (g_kt310UserIds), which read them.
extern std::string g_kt310UserPasswords[kKt310ConnectionCount + 1];
extern std::string g_kt310WorkOrderIds[kKt310ConnectionCount + 1];
extern std::string g_kt310ProjectIds[kKt310ConnectionCount + 1];
extern std::string g_kt310GisPushParams[kKt310ConnectionCount + 1];
// Announced uploads; set by a command, polled by the upload handler.
extern std::atomic<std::uint8_t> g_kt310GisPushPending[kKt310ConnectionCount + 1];
extern std::atomic<std::uint8_t> g_kt310CcmtsPushPending[kKt310ConnectionCount + 1];
// Reply texts of the firmware version and download path requests.
extern std::string g_kt310ReplyTexts[kKt310ConnectionCount + 1];

// Clears what a connection's start clears: the identity fields, every flag, the ids, the family
// and the online serial (under g_onlineSerialLock). At the connection's end (`connectionEnd`) the
// string tables are emptied too.
// Numbers outside 1 to 1000 are ignored.
void ClearKT310Session(int connectionNumber, bool connectionEnd);

void StoreSessionTextImpl(char* field, std::size_t size, const std::string& text);

// Copies `text` into a fixed field, cut so that its NUL always fits (never inside a GBK character).
template <std::size_t N>
void StoreSessionText(char (&field)[N], const std::string& text) {
    StoreSessionTextImpl(field, N, text);
}
