// The numeric command codes that the executor runs, with what the frame needs to know of each.
#pragma once

#include <cstdint>

enum ZolCommandCode : std::uint32_t {
    CmdSetFileSavePath = 20002,
    CmdSaveCsvHistoryFile = 20006,
    CmdPortableDeviceInit = 20007,
    CmdNetportPassThroughA = 20008,
    CmdNetportPassThroughB = 20009,
    CmdPortableDeviceOperationInit = 20010,
    CmdRemoteDevicePortsChanged = 20011,
    CmdScreenshot = 20101,
    CmdSorFile = 20102,
    CmdSetKt150Address = 20201,
    CmdUploadChannelTable = 20202,
    CmdAutoTest = 20203,
    CmdQueryCmHistory = 20204,
    CmdQueryQamHistory = 20205,
    CmdQueryLimitHistory = 20206,
    CmdQueryTiltHistory = 20207,
    CmdQuerySpecHistory = 20208,
    CmdQueryLevelHistory = 20209,
    CmdSetInstrumentClass = 20301,
    CmdRegisterSerialNumber = 20302,
    CmdCalibrateDateTime = 20303,
    CmdSendDeviceMac = 20304,
    CmdSendWifiMac = 20305,
    CmdSendCmMac = 20306,
    CmdSendSoftwareVersions = 20307,
    CmdSendHardwareVersion = 20308,
    CmdSendFirmwareVersion = 20309,
    CmdGetUpgradePackageVersion = 20310,
    CmdSendOptionStatus = 20311,
    CmdGetUpgradeDownloadPath = 20312,
    CmdSendCalibrationDates = 20313,
    CmdGetTemplateChannelTableNames = 20314,
    CmdGetTemplateChannelTable = 20315,
    CmdGetUserChannelTableNames = 20316,
    CmdGetUserChannelTable = 20317,
    CmdCheckSyncUser = 20318,
    CmdGetWorkOrderNames = 20319,
    CmdGetWorkOrderData = 20320,
    CmdGetAutotestProjectData = 20321,
    CmdPushMeasurementRequest = 20322,
    CmdPushMeasurementGisRequest = 20323,
    CmdPushRx9MeasurementRequest = 20324,
    CmdReserved20325 = 20325,
    CmdGetHttpPort = 20326,
    CmdPushCcmtsMeasurementRequest = 20327,
    CmdGetCcmtsHistoryTiming = 20328,
    CmdSendStbMac = 20401,
    CmdReserved20402 = 20402,
    CmdCheckGisFileUpdate = 20501,
    CmdDownloadGisFile = 20502,
};

// Which connection number a command works with.
enum class CommandFamily {
    kWebClient,        // webClientNumber
    kInstrument,       // kt310ConnectionNumber
    kInstrumentOrStb,  // either, by the branch the command takes (20301, 20302)
    kStb,              // stbConnectionNumber
};

struct ZolCommandInfo {
    ZolCommandCode code;
    const char* name;
    const char* logTag;  // the first tag where a handler has two
    CommandFamily family;
    const char* failureReply;
    int failureReplyLength;
    bool needsRegistration;  // the serial-number registration must have been handed on
};

// The entry of a listed code; null for every other code.
const ZolCommandInfo* FindZolCommandInfo(std::uint32_t code);

// Every listed code, in code order.
const ZolCommandInfo* ZolCommandTable(int& count);
