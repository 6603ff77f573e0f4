#include "protocol/command_codes.h"

#include <algorithm>
#include <iterator>

#include "core/request_codes_and_replies.h"

namespace {

using F = CommandFamily;

constexpr ZolCommandInfo kCommands[] = {
    {CmdSetFileSavePath, "CmdSetFileSavePath", "设置文件(图片)保存路径", F::kWebClient, kReplyErr4,
     kReplyErrLength, false},
    {CmdSaveCsvHistoryFile, "CmdSaveCsvHistoryFile", "记录CSV历史记录数据并保存成文件功能", F::kWebClient,
     kReplyZero, kReplyZeroLength, false},
    {CmdPortableDeviceInit, "CmdPortableDeviceInit", "便携设备初始命令", F::kWebClient, kReplyErr3,
     kReplyErrLength, false},
    {CmdNetportPassThroughA, "CmdNetportPassThroughA", "", F::kWebClient, kReplyErr4, kReplyErrLength, false},
    {CmdNetportPassThroughB, "CmdNetportPassThroughB", "", F::kWebClient, kReplyErr4, kReplyErrLength, false},
    {CmdPortableDeviceOperationInit, "CmdPortableDeviceOperationInit", "便携设备操作初始命令", F::kWebClient,
     kReplyErr4, kReplyErrLength, false},
    {CmdRemoteDevicePortsChanged, "CmdRemoteDevicePortsChanged", "OTDR便携设备数据库相关参数更改通知",
     F::kWebClient, kReplyErr4, kReplyErrLength, false},
    {CmdScreenshot, "CmdScreenshot", "截屏操作", F::kWebClient, kReplyErr4, kReplyErrLength, false},
    {CmdSorFile, "CmdSorFile", "SOR文件操作", F::kWebClient, kReplyErr4, kReplyErrLength, false},
    {CmdSetKt150Address, "CmdSetKt150Address", "KT150设置IP地址", F::kWebClient, kReplyErr4, kReplyErrLength,
     false},
    {CmdUploadChannelTable, "CmdUploadChannelTable", "频道表上传", F::kWebClient, kReplyErr4, kReplyErrLength,
     false},
    {CmdAutoTest, "CmdAutoTest", "自动测试", F::kWebClient, kReplyErr4, kReplyErrLength, false},
    {CmdQueryCmHistory, "CmdQueryCmHistory", "CM历史记录查询", F::kWebClient, kReplyErr4, kReplyErrLength,
     false},
    {CmdQueryQamHistory, "CmdQueryQamHistory", "QAM历史记录查询", F::kWebClient, kReplyErr4, kReplyErrLength,
     false},
    {CmdQueryLimitHistory, "CmdQueryLimitHistory", "LIMIT历史记录查询", F::kWebClient, kReplyErr4,
     kReplyErrLength, false},
    {CmdQueryTiltHistory, "CmdQueryTiltHistory", "TILT历史记录查询", F::kWebClient, kReplyErr4,
     kReplyErrLength, false},
    {CmdQuerySpecHistory, "CmdQuerySpecHistory", "SPEC历史记录查询", F::kWebClient, kReplyErr4,
     kReplyErrLength, false},
    {CmdQueryLevelHistory, "CmdQueryLevelHistory", "LEVEL历史记录查询", F::kWebClient, kReplyErr4,
     kReplyErrLength, false},
    {CmdSetInstrumentClass, "CmdSetInstrumentClass", "KT310(RX9、C-CMTS等)设备设置仪器类别及功能名称",
     F::kInstrumentOrStb, kReplyZero, kReplyZeroLength, false},
    {CmdRegisterSerialNumber, "CmdRegisterSerialNumber", "KT310(RX9、C-CMTS等)设备序列号注册",
     F::kInstrumentOrStb, kReplyZero, kReplyZeroLength, false},
    {CmdCalibrateDateTime, "CmdCalibrateDateTime", "KT310(RX9等)设备日期时间校准", F::kInstrument, kReplyZero,
     kReplyZeroLength, true},
    {CmdSendDeviceMac, "CmdSendDeviceMac", "KT310(RX9、C-CMTS等)发送设备的MAC地址", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdSendWifiMac, "CmdSendWifiMac", "KT310(RX9等)发送Wifi的MAC地址", F::kInstrument, kReplyZero,
     kReplyZeroLength, true},
    {CmdSendCmMac, "CmdSendCmMac", "KT310(RX9等)发送CM的MAC地址", F::kInstrument, kReplyZero,
     kReplyZeroLength, true},
    {CmdSendSoftwareVersions, "CmdSendSoftwareVersions", "KT310(RX9等)发送软件版本号信息", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdSendHardwareVersion, "CmdSendHardwareVersion", "KT310(RX9等)发送硬件版本号信息", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdSendFirmwareVersion, "CmdSendFirmwareVersion", "KT310(RX9等)发送KT310的固件版本号", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdGetUpgradePackageVersion, "CmdGetUpgradePackageVersion", "KT310获取升级包版本号", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdSendOptionStatus, "CmdSendOptionStatus", "KT310(RX9等)发送选件状态信息", F::kInstrument, kReplyZero,
     kReplyZeroLength, true},
    {CmdGetUpgradeDownloadPath, "CmdGetUpgradeDownloadPath", "KT310获取升级包下载路径", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdSendCalibrationDates, "CmdSendCalibrationDates", "KT310(RX9等)发送校准验证日期信息", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdGetTemplateChannelTableNames, "CmdGetTemplateChannelTableNames", "KT310获取全部模版频道表名称",
     F::kInstrument, kReplyZero, kReplyZeroLength, true},
    {CmdGetTemplateChannelTable, "CmdGetTemplateChannelTable", "KT310获取指定名称的模版频道表数据",
     F::kInstrument, kReplyZero, kReplyZeroLength, true},
    {CmdGetUserChannelTableNames, "CmdGetUserChannelTableNames", "KT310获取全部用户频道表名称",
     F::kInstrument, kReplyZero, kReplyZeroLength, true},
    {CmdGetUserChannelTable, "CmdGetUserChannelTable", "KT310获取指定名称的用户频道表数据", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdCheckSyncUser, "CmdCheckSyncUser", "KT310(RX9等)获取判断同步数据用户是否存在并启用", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdGetWorkOrderNames, "CmdGetWorkOrderNames", "KT310(RX9等)获取自动测试工单名称列表", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdGetWorkOrderData, "CmdGetWorkOrderData", "KT310获取自动测试工单数据", F::kInstrument, kReplyZero,
     kReplyZeroLength, true},
    {CmdGetAutotestProjectData, "CmdGetAutotestProjectData", "KT310获取自动测试工程数据", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdPushMeasurementRequest, "CmdPushMeasurementRequest", "KT310推送测量记录请求", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdPushMeasurementGisRequest, "CmdPushMeasurementGisRequest", "KT310推送测量记录GIS请求", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdPushRx9MeasurementRequest, "CmdPushRx9MeasurementRequest", "RX9推送测量记录请求", F::kInstrument,
     kReplyZero, kReplyZeroLength, true},
    {CmdReserved20325, "CmdReserved20325", "", F::kInstrument, kReplyZero, kReplyZeroLength, false},
    {CmdGetHttpPort, "CmdGetHttpPort", "KT310获取HTTP端口号", F::kInstrument, kReplyZero, kReplyZeroLength,
     true},
    {CmdPushCcmtsMeasurementRequest, "CmdPushCcmtsMeasurementRequest", "C-CMTS推送测量记录请求",
     F::kInstrument, kReplyZero, kReplyZeroLength, true},
    {CmdGetCcmtsHistoryTiming, "CmdGetCcmtsHistoryTiming", "C-CMTS获取历史记录发送间隔时间和报警延时发送时间",
     F::kInstrument, kReplyZero, kReplyZeroLength, true},
    {CmdSendStbMac, "CmdSendStbMac", "广电机顶盒(STB)发送设备的MAC地址", F::kStb, kReplyZero,
     kReplyZeroLength, false},
    {CmdReserved20402, "CmdReserved20402", "", F::kStb, kReplyZero, kReplyZeroLength, false},
    {CmdCheckGisFileUpdate, "CmdCheckGisFileUpdate", "检查GIS信息文件更新", F::kInstrument, kReplyZero,
     kReplyZeroLength, true},
    {CmdDownloadGisFile, "CmdDownloadGisFile", "下载GIS文件内容请求", F::kInstrument, kReplyZero,
     kReplyZeroLength, true},
};

}  // namespace

const ZolCommandInfo* FindZolCommandInfo(std::uint32_t code) {
    auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), code,
                               [](const ZolCommandInfo& info, std::uint32_t c) { return info.code < c; });
    return it != std::end(kCommands) && it->code == code ? it : nullptr;
}

const ZolCommandInfo* ZolCommandTable(int& count) {
    count = static_cast<int>(std::size(kCommands));
    return kCommands;
}
