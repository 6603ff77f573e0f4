// The words that cross the layers: the request codes of the device database request service, named
// by their TYPE words (the sessions and the commands post them, the data service runs them), and
// the reply words that every layer answers its peers with.
#pragma once

enum DeviceRequestCode : int {
    TYPE_AUTOTEST_PROJECT_KT150 = 0,
    TYPE_KT150HISTORY_CM = 1,
    TYPE_KT150HISTORY_QAM = 2,
    TYPE_KT150HISTORY_LIMIT = 3,
    TYPE_KT150HISTORY_TILT = 4,
    TYPE_KT150HISTORY_SPECTRUM = 5,
    TYPE_KT150HISTORY_LEVEL = 6,
    TYPE_DEVIDN_EXTERNLIST = 7,
    TYPE_DEVSYSTEMMAC_EXTERNLIST = 8,
    TYPE_DEVHFCWIFIMAC_EXTERNLIST = 9,
    TYPE_DEVHFCCMMAC_EXTERNLIST = 10,
    TYPE_DEVSOFTWAREVERSION_EXTERNLIST = 11,
    TYPE_DEVHARDWAREVERSION_EXTERNLIST = 12,
    TYPE_DEVFIRMWAREVERSION_EXTERNLIST = 13,
    TYPE_DEVOPTIONALSTATE_EXTERNLIST = 14,
    TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST = 15,
    TYPE_DEVSYSTEMVERSION_FIRMWARE = 16,
    TYPE_DEVSYSTEMUPGRADEPATH_FIRMWARE = 17,
    TYPE_CHANPLAN_NORMAL = 18,
    TYPE_CHANDATA_NORMAL = 19,
    TYPE_CHANPLAN_USER = 20,
    TYPE_CHANDATA_USER = 21,
    TYPE_AUTOTEST_SCHEDULEUSER = 22,
    TYPE_AUTOTEST_SCHEDULELIST_KT310 = 23,
    TYPE_AUTOTEST_SCHEDULELIST_RX9 = 24,
    TYPE_AUTOTEST_SCHEDULE_KT310 = 25,
    TYPE_AUTOTEST_SCHEDULE_RX9 = 26,
    TYPE_AUTOTEST_PROJECT_KT310 = 27,
    TYPE_AUTOTEST_PROJECT_RX9 = 28,
    TYPE_AUTOTEST_DATA_KT310 = 29,
    TYPE_AUTOTEST_DATA_RX9 = 30,
    TYPE_HISTORYCSV_DUPLICATE = 31,
    TYPE_HISTORYBIN_DUPLICATE = 32,
    TYPE_AUTOTEST_WRKUSERSTATUS_KT310 = 33,
    TYPE_AUTOTEST_WRKUSERSTATUS_RX9 = 34,
    TYPE_AUTOTEST_SCHEDULESTATUS_KT310 = 35,
    TYPE_AUTOTEST_SCHEDULESTATUS_RX9 = 36,
    TYPE_HISTORYCSV_HEAD = 37,
    TYPE_HISTORYCSV_CHANNELSCAN = 38,
    TYPE_HISTORYCSV_CHANNELSCANRESULT = 39,
    TYPE_HISTORYCSV_ANALOGCHANNELTEST = 40,
    TYPE_HISTORYCSV_DIGITALCHANNELTEST = 41,
    TYPE_HISTORYCSV_TILT = 42,
    TYPE_HISTORYCSV_TILTRESULT = 43,
    TYPE_HISTORYCSV_SPECPARAMDOT = 44,
    TYPE_HISTORYCSV_CONSTELLATION = 45,
    TYPE_HISTORYCSV_CMINFORMATION = 46,
    TYPE_HISTORYCSV_CMDOWNSTREAM = 47,
    TYPE_HISTORYCSV_CMUPSTREAM = 48,
    TYPE_HISTORYCSV_CMCONFIGUREFILE = 49,
    TYPE_HISTORYCSV_EQU = 50,
    TYPE_HISTORYCSV_FRGD = 51,
    TYPE_HISTORYCSV_TOTAL = 52,
    TYPE_HISTORYCSV_DELETE = 53,
    TYPE_HISTORYCSV_STATUS = 54,
    TYPE_HISTORYCSV_CHANNELIDMAP = 55,
    TYPE_HISTORYBIN_HEAD = 56,
    TYPE_HISTORYBIN_SITEPM = 57,
    TYPE_HISTORYBIN_TOTAL = 58,
    TYPE_HISTORYBIN_DELETE = 59,
    TYPE_HISTORYBIN_STATUS = 60,
    TYPE_CMHISTORY_DATA = 61,
    TYPE_CMHISTORY_GETTIMESPAN = 62,
    TYPE_GISHISTORYCSV_HEAD = 63,
    TYPE_GISHISTORYCSV_DIGITALCHANNELTEST = 64,
    TYPE_GISHISTORYCSV_DELETE = 65,
};

// The reply words, each with its CR LF, and their lengths without a NUL.
inline constexpr char kReplyOne[] = "#111\r\n";  // success: the payload "1"
inline constexpr int kReplyOneLength = sizeof kReplyOne - 1;
inline constexpr char kReplyZero[] = "#110\r\n";  // failure: the payload "0"
inline constexpr int kReplyZeroLength = sizeof kReplyZero - 1;
inline constexpr char kReplySuccess[] = "#15err:0\r\n";
inline constexpr int kReplySuccessLength = sizeof kReplySuccess - 1;
inline constexpr char kReplyErr1[] = "#16err:-1\r\n";
inline constexpr char kReplyErr2[] = "#16err:-2\r\n";
inline constexpr char kReplyErr3[] = "#16err:-3\r\n";
inline constexpr char kReplyErr4[] = "#16err:-4\r\n";
inline constexpr int kReplyErrLength = sizeof kReplyErr1 - 1;
// A command line that does not parse.
inline constexpr const auto& kReplyParseError = kReplyErr3;
inline constexpr int kReplyParseErrorLength = kReplyErrLength;
// A device's block that could not be taken.
inline constexpr const auto& kReplyBadBlock = kReplyErr4;
inline constexpr int kReplyBadBlockLength = kReplyErrLength;

// The heartbeat, and the same word without its line end, as some devices send it.
inline constexpr char kHeartbeat[] = "#14LIVE\r\n";
inline constexpr int kHeartbeatLength = sizeof kHeartbeat - 1;
inline constexpr char kBareHeartbeat[] = "#14LIVE";
inline constexpr int kBareHeartbeatLength = sizeof kBareHeartbeat - 1;
