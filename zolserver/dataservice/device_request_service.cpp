/*
 * Maps request codes to their names and hands each database request to the function that carries
 * it out. ExecuteDeviceRequest takes the lock, refuses codes outside the range, then compares the
 * code with ranges in a fixed order and returns the chosen function's result unchanged. For codes
 * above the KT150 group, the value must be a number the KT310 connection table holds before any of
 * those functions is called. The ranges rest on the numeric order of the TYPE_ constants, so
 * renumbering them changes the routing as well as the names.
 */
#include "dataservice/device_request_service.h"

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "dataservice/ccmts_history_requests.h"
#include "dataservice/csv_history_requests.h"
#include "dataservice/csv_section_requests.h"
#include "dataservice/device_registration_requests.h"
#include "dataservice/download_requests.h"
#include "dataservice/gis_history_requests.h"
#include "dataservice/kt150_requests.h"
#include "dataservice/project_requests.h"
#include "dataservice/rx9_history_requests.h"
#include "dataservice/work_order_requests.h"

namespace {

// The index is the request code, so position matters: 0 is the KT150 project, 7 is
// TYPE_DEVIDN_EXTERNLIST and 65 the GIS delete. A new word belongs at the number of its code.
constexpr const char* kTypeWords[] = {
    "TYPE_AUTOTEST_PROJECT_KT150",
    "TYPE_KT150HISTORY_CM",
    "TYPE_KT150HISTORY_QAM",
    "TYPE_KT150HISTORY_LIMIT",
    "TYPE_KT150HISTORY_TILT",
    "TYPE_KT150HISTORY_SPECTRUM",
    "TYPE_KT150HISTORY_LEVEL",
    "TYPE_DEVIDN_EXTERNLIST",
    "TYPE_DEVSYSTEMMAC_EXTERNLIST",
    "TYPE_DEVHFCWIFIMAC_EXTERNLIST",
    "TYPE_DEVHFCCMMAC_EXTERNLIST",
    "TYPE_DEVSOFTWAREVERSION_EXTERNLIST",
    "TYPE_DEVHARDWAREVERSION_EXTERNLIST",
    "TYPE_DEVFIRMWAREVERSION_EXTERNLIST",
    "TYPE_DEVOPTIONALSTATE_EXTERNLIST",
    "TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST",
    "TYPE_DEVSYSTEMVERSION_FIRMWARE",
    "TYPE_DEVSYSTEMUPGRADEPATH_FIRMWARE",
    "TYPE_CHANPLAN_NORMAL",
    "TYPE_CHANDATA_NORMAL",
    "TYPE_CHANPLAN_USER",
    "TYPE_CHANDATA_USER",
    "TYPE_AUTOTEST_SCHEDULEUSER",
    "TYPE_AUTOTEST_SCHEDULELIST_KT310",
    "TYPE_AUTOTEST_SCHEDULELIST_RX9",
    "TYPE_AUTOTEST_SCHEDULE_KT310",
    "TYPE_AUTOTEST_SCHEDULE_RX9",
    "TYPE_AUTOTEST_PROJECT_KT310",
    "TYPE_AUTOTEST_PROJECT_RX9",
    "TYPE_AUTOTEST_DATA_KT310",
    "TYPE_AUTOTEST_DATA_RX9",
    "TYPE_HISTORYCSV_DUPLICATE",
    "TYPE_HISTORYBIN_DUPLICATE",
    "TYPE_AUTOTEST_WRKUSERSTATUS_KT310",
    "TYPE_AUTOTEST_WRKUSERSTATUS_RX9",
    "TYPE_AUTOTEST_SCHEDULESTATUS_KT310",
    "TYPE_AUTOTEST_SCHEDULESTATUS_RX9",
    "TYPE_HISTORYCSV_HEAD",
    "TYPE_HISTORYCSV_CHANNELSCAN",
    "TYPE_HISTORYCSV_CHANNELSCANRESULT",
    "TYPE_HISTORYCSV_ANALOGCHANNELTEST",
    "TYPE_HISTORYCSV_DIGITALCHANNELTEST",
    "TYPE_HISTORYCSV_TILT",
    "TYPE_HISTORYCSV_TILTRESULT",
    "TYPE_HISTORYCSV_SPECPARAMDOT",
    "TYPE_HISTORYCSV_CONSTELLATION",
    "TYPE_HISTORYCSV_CMINFORMATION",
    "TYPE_HISTORYCSV_CMDOWNSTREAM",
    "TYPE_HISTORYCSV_CMUPSTREAM",
    "TYPE_HISTORYCSV_CMCONFIGUREFILE",
    "TYPE_HISTORYCSV_EQU",
    "TYPE_HISTORYCSV_FRGD",
    "TYPE_HISTORYCSV_TOTAL",
    "TYPE_HISTORYCSV_DELETE",
    "TYPE_HISTORYCSV_STATUS",
    "TYPE_HISTORYCSV_CHANNELIDMAP",
    "TYPE_HISTORYBIN_HEAD",
    "TYPE_HISTORYBIN_SITEPM",
    "TYPE_HISTORYBIN_TOTAL",
    "TYPE_HISTORYBIN_DELETE",
    "TYPE_HISTORYBIN_STATUS",
    "TYPE_CMHISTORY_DATA",
    "TYPE_CMHISTORY_GETTIMESPAN",
    "TYPE_GISHISTORYCSV_HEAD",
    "TYPE_GISHISTORYCSV_DIGITALCHANNELTEST",
    "TYPE_GISHISTORYCSV_DELETE",
};
// Compares only the count, 66 words against the last code plus one. A missing or extra word stops
// the build, but two swapped words still compile.
static_assert(sizeof kTypeWords / sizeof kTypeWords[0] == TYPE_GISHISTORYCSV_DELETE + 1);

// The gate for codes 7 to 65. Codes 0 to 6 skip it because their value is a project id or a record
// number.
bool IsConnectionNumber(int n) { return g_kt310Connections.Holds(n); }

}  // namespace

// The result is never null and points to static text, so the caller must not free it.
const char* DeviceRequestTypeWord(int code) {
    return code >= 0 && code <= TYPE_GISHISTORYCSV_DELETE ? kTypeWords[code] : "";
}

TxnResult ExecuteDeviceRequest(int code, int value) {
    // Held until the function returns, through the whole of the chosen request, so a slow
    // transaction keeps other callers waiting.
    platform::CriticalSectionLock hold(g_deviceRequestLock);
    if (code < 0 || code > TYPE_GISHISTORYCSV_DELETE) return TxnResult::kNotFound;
    // The KT150 requests: `value` is the project id (0) or the history record number (1 to 6).
    if (code == TYPE_AUTOTEST_PROJECT_KT150) return RunKt150ProjectRequest(value);
    // Code 0 has already returned and negative codes were refused, so this bare upper bound takes
    // exactly 1 to 6. It depends on both earlier tests.
    if (code <= TYPE_KT150HISTORY_LEVEL) return RunKt150HistoryRequest(code, value);
    if (code >= TYPE_DEVIDN_EXTERNLIST && code <= TYPE_DEVCALIBRATIONPROOFDATE_EXTERNLIST) {
        // A connection number outside the table names no record: nothing to read, a failure.
        if (!IsConnectionNumber(value)) return TxnResult::kFailed;
        return RunDeviceRegistrationRequest(code, value);
    }
    // Gathers 16 to 30, 33 to 36 and 62. The two DUPLICATE codes, 31 and 32, lie in the gap and
    // are left to the CSV and RX9 branches below.
    if ((code >= TYPE_DEVSYSTEMVERSION_FIRMWARE && code <= TYPE_AUTOTEST_DATA_RX9) ||
        (code >= TYPE_AUTOTEST_WRKUSERSTATUS_KT310 && code <= TYPE_AUTOTEST_SCHEDULESTATUS_RX9) ||
        code == TYPE_CMHISTORY_GETTIMESPAN) {
        if (!IsConnectionNumber(value)) return TxnResult::kFailed;
        // Nothing below 16 gets in here, so the upper bound alone selects 16 to 21; 62 has to be
        // named because it lies far from them.
        if (code <= TYPE_CHANDATA_USER || code == TYPE_CMHISTORY_GETTIMESPAN)
            return RunDownloadRequest(code, value);
        if (code == TYPE_AUTOTEST_PROJECT_KT310 || code == TYPE_AUTOTEST_PROJECT_RX9)
            return RunProjectRequest(code, value);
        // What remains is 22 to 26, 29, 30 and 33 to 36. The DATA codes 29 and 30 thus go with the
        // work orders, not with the projects 27 and 28.
        return RunWorkOrderRequest(code, value);
    }
    if (code == TYPE_HISTORYBIN_DUPLICATE ||
        (code >= TYPE_HISTORYBIN_HEAD && code <= TYPE_HISTORYBIN_STATUS)) {
        if (!IsConnectionNumber(value)) return TxnResult::kFailed;
        return RunRx9HistoryRequest(code, value);
    }
    if (code == TYPE_CMHISTORY_DATA) {
        if (!IsConnectionNumber(value)) return TxnResult::kFailed;
        return StoreCcmtsHistory(value);
    }
    if (code >= TYPE_GISHISTORYCSV_HEAD && code <= TYPE_GISHISTORYCSV_DELETE) {
        if (!IsConnectionNumber(value)) return TxnResult::kFailed;
        return RunGisHistoryRequest(code, value);
    }
    // Takes 31, 37 and 52 to 55. The codes between, 38 to 51, fall through to the next branch: 37
    // goes to RunCsvHistoryRequest, 38 to RunCsvSectionRequest.
    if (code == TYPE_HISTORYCSV_DUPLICATE || code == TYPE_HISTORYCSV_HEAD ||
        (code >= TYPE_HISTORYCSV_TOTAL && code <= TYPE_HISTORYCSV_CHANNELIDMAP)) {
        if (!IsConnectionNumber(value)) return TxnResult::kFailed;
        return RunCsvHistoryRequest(code, value);
    }
    if (code >= TYPE_HISTORYCSV_CHANNELSCAN && code <= TYPE_HISTORYCSV_FRGD) {
        if (!IsConnectionNumber(value)) return TxnResult::kFailed;
        return RunCsvSectionRequest(code, value);
    }
    // Every code from 0 to 65 has its request above.
    return TxnResult::kNotFound;
}
