// The dispatcher's arms of the steps of a KT310 CSV history upload (37 to 54), and what the
// upload's receive thread runs directly in the request service.
#include "connections/upload_direct_requests.h"
#include "dataservice/csv_spectrum_requests.h"
#include "dataservice/csv_upload_dumps.h"
#include "dataservice/device_request_service.h"
#include "dataservice/dispatcher_handlers.h"
#include "dataservice/main_dispatcher.h"
#include "dataservice/upload_step_arm.h"

namespace {

bool Store(int n, int code) { return ExecuteDeviceRequest(code, n) == TxnResult::kDone; }
bool RemoveWhole(int n) { return ExecuteDeviceRequest(TYPE_HISTORYCSV_DELETE, n) == TxnResult::kDone; }

const char* Tag(int code) {
    switch (code) {
        case TYPE_HISTORYCSV_HEAD:
            return "KT310CSV头文件数据";
        case TYPE_HISTORYCSV_CHANNELSCAN:
            return "KT310CSV频道扫描内容";
        case TYPE_HISTORYCSV_CHANNELSCANRESULT:
            return "KT310CSV频道扫描结果";
        case TYPE_HISTORYCSV_ANALOGCHANNELTEST:
            return "KT310CSV模拟频道测量";
        case TYPE_HISTORYCSV_DIGITALCHANNELTEST:
            return "KT310CSV数字频道测量";
        case TYPE_HISTORYCSV_TILT:
            return "KT310CSV斜率内容";
        case TYPE_HISTORYCSV_TILTRESULT:
            return "KT310CSV斜率结果";
        case TYPE_HISTORYCSV_SPECPARAMDOT:
            return "KT310CSV频谱设置内容数据";
        case TYPE_HISTORYCSV_CONSTELLATION:
            return "KT310CSV星座图";
        case TYPE_HISTORYCSV_CMINFORMATION:
            return "KT310CSV的CM信息内容";
        case TYPE_HISTORYCSV_CMDOWNSTREAM:
            return "KT310CSV的CM下行";
        case TYPE_HISTORYCSV_CMUPSTREAM:
            return "KT310CSV的CM上行";
        case TYPE_HISTORYCSV_CMCONFIGUREFILE:
            return "KT310CSV的CM配置文件";
        case TYPE_HISTORYCSV_EQU:
        case TYPE_HISTORYCSV_FRGD:
            return "KT310CSV均衡器";
        case TYPE_HISTORYCSV_TOTAL:
            return "KT310CSV综合一体化操作";
        case TYPE_HISTORYCSV_DELETE:
            return "KT310CSV删除操作";
        default:
            return "KT310CSV历史记录上传成功后工单相关状态修改操作";
    }
}

void Dump(int n, int code) { DumpCsvUploadStep(n, code, Tag(code)); }

const UploadStepKind kCsvUpload{
    Store, Dump, RemoveWhole, TYPE_HISTORYCSV_DELETE, TYPE_HISTORYCSV_STATUS, TYPE_HISTORYCSV_TOTAL};

bool RunDirect(int code, int n) {
    return (code == TYPE_HISTORYCSV_CHANNELIDMAP || code == TYPE_HISTORYCSV_DUPLICATE ||
            code == TYPE_HISTORYCSV_DELETE || code == TYPE_HISTORYBIN_DUPLICATE ||
            code == TYPE_HISTORYBIN_DELETE || code == TYPE_GISHISTORYCSV_DELETE) &&
           ExecuteDeviceRequest(code, n) == TxnResult::kDone;
}

bool CheckSpectrum(int n) { return CheckSpectrumSettings(n) == 1; }

}  // namespace

void RunCsvUploadStep(int n, const platform::ThreadMessage& message, int code) {
    RunUploadStep(n, message, code, Tag(code), kCsvUpload);
}

void InstallCsvUploadDirectRequests() { InstallUploadDirectRequests({RunDirect, CheckSpectrum}); }
