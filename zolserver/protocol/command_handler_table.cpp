// The handler of each command code. A code without one answers as a code the executor does not
// list: its line is forwarded to the attached NETPORT device, or the command fails without a reply.
#include <array>

#include "protocol/command_executor.h"
#include "protocol/download_commands.h"
#include "protocol/kt150_commands.h"
#include "protocol/netport_commands.h"
#include "protocol/netport_file_commands.h"
#include "protocol/registration_commands.h"
#include "protocol/stb_commands.h"

namespace {

// Pairs a code with its handler. Code 0 marks a placeholder, which the lookups below skip.
struct HandlerEntry {
    std::uint32_t code;
    CommandHandler handler;
};

// One line per code that has its handler.
constexpr HandlerEntry kHandlers[] = {
    {0, nullptr},
    {CmdSetFileSavePath, handlers::CmdSetFileSavePath},
    {CmdPortableDeviceInit, handlers::CmdPortableDeviceInit},
    {CmdPortableDeviceOperationInit, handlers::CmdPortableDeviceOperationInit},
    {CmdRemoteDevicePortsChanged, handlers::CmdRemoteDevicePortsChanged},
    {CmdScreenshot, handlers::CmdScreenshot},
    {CmdSorFile, handlers::CmdSorFile},
    {CmdSetKt150Address, handlers::CmdSetKt150Address},
    {CmdUploadChannelTable, handlers::CmdUploadChannelTable},
    {CmdAutoTest, handlers::CmdAutoTest},
    {CmdQueryCmHistory, handlers::CmdQueryKt150History},
    {CmdQueryQamHistory, handlers::CmdQueryKt150History},
    {CmdQueryLimitHistory, handlers::CmdQueryKt150History},
    {CmdQueryTiltHistory, handlers::CmdQueryKt150History},
    {CmdQuerySpecHistory, handlers::CmdQueryKt150History},
    {CmdQueryLevelHistory, handlers::CmdQueryKt150History},
    {CmdSetInstrumentClass, handlers::CmdSetInstrumentClass},
    {CmdRegisterSerialNumber, handlers::CmdRegisterSerialNumber},
    {CmdCalibrateDateTime, handlers::CmdCalibrateDateTime},
    {CmdSendDeviceMac, handlers::CmdSendDeviceAttribute},
    {CmdSendWifiMac, handlers::CmdSendDeviceAttribute},
    {CmdSendCmMac, handlers::CmdSendDeviceAttribute},
    {CmdSendSoftwareVersions, handlers::CmdSendDeviceAttribute},
    {CmdSendHardwareVersion, handlers::CmdSendDeviceAttribute},
    {CmdSendFirmwareVersion, handlers::CmdSendDeviceAttribute},
    {CmdSendOptionStatus, handlers::CmdSendDeviceAttribute},
    {CmdSendCalibrationDates, handlers::CmdSendDeviceAttribute},
    {CmdSaveCsvHistoryFile, handlers::CmdSaveCsvHistoryFile},
    {CmdGetUpgradePackageVersion, handlers::CmdFirmwareOrChannelTable},
    {CmdGetUpgradeDownloadPath, handlers::CmdFirmwareOrChannelTable},
    {CmdGetTemplateChannelTableNames, handlers::CmdFirmwareOrChannelTable},
    {CmdGetTemplateChannelTable, handlers::CmdFirmwareOrChannelTable},
    {CmdGetUserChannelTableNames, handlers::CmdFirmwareOrChannelTable},
    {CmdGetUserChannelTable, handlers::CmdFirmwareOrChannelTable},
    {CmdCheckSyncUser, handlers::CmdCheckSyncUser},
    {CmdGetWorkOrderNames, handlers::CmdWorkOrderOrProject},
    {CmdGetWorkOrderData, handlers::CmdWorkOrderOrProject},
    {CmdGetAutotestProjectData, handlers::CmdWorkOrderOrProject},
    {CmdPushMeasurementRequest, handlers::CmdPushMeasurementRequest},
    {CmdPushMeasurementGisRequest, handlers::CmdPushMeasurementGisRequest},
    {CmdPushRx9MeasurementRequest, handlers::CmdPushMeasurementRequest},
    {CmdGetHttpPort, handlers::CmdGetHttpPort},
    {CmdPushCcmtsMeasurementRequest, handlers::CmdPushCcmtsMeasurementRequest},
    {CmdGetCcmtsHistoryTiming, handlers::CmdGetCcmtsHistoryTiming},
    {CmdSendStbMac, handlers::CmdSendStbMac},
    {CmdCheckGisFileUpdate, handlers::CmdCheckGisFileUpdate},
    {CmdDownloadGisFile, handlers::CmdDownloadGisFile},
};

// Spreads the list into an array indexed by code minus base, at compile time for the globals
// below. With base 20302, code 20304 lands at index 2. Codes of the other range are passed over,
// so one list fills both tables. If a code were listed twice, the later line would win here, while
// FindHandler takes the first.
template <std::size_t N>
constexpr std::array<CommandHandler, N> BuildTable(std::uint32_t base) {
    // Starts with null in each entry, so a code without a line in the list takes the default path
    // in ExecuteCommand.
    std::array<CommandHandler, N> table{};
    for (const HandlerEntry& e : kHandlers) {
        // The range test must come before the subtraction: the codes are unsigned, and 20301 minus
        // 20302 would wrap to a huge index.
        if (e.code != 0 && e.code >= base && e.code < base + N) table[e.code - base] = e.handler;
    }
    return table;
}

// For a code that is kept outside the arrays. It gives null when the list has no line for it.
constexpr CommandHandler FindHandler(std::uint32_t code) {
    for (const HandlerEntry& e : kHandlers) {
        if (e.code != 0 && e.code == code) return e.handler;
    }
    return nullptr;
}

}  // namespace

// constinit has the table filled before any code runs, so it does not depend on the order in which
// globals are initialised. It is not const: entries can be replaced at run time through
// FindCommandHandlerSlot.
constinit std::array<CommandHandler, kWebHandlerCount> g_webCommandHandlers =
    BuildTable<kWebHandlerCount>(kWebHandlerBase);
// 20301 lies just below the base of the device table and far above the end of the web table, so it
// has a slot of its own.
constinit CommandHandler g_setInstrumentClassHandler = FindHandler(CmdSetInstrumentClass);
constinit std::array<CommandHandler, kDeviceHandlerCount> g_deviceCommandHandlers =
    BuildTable<kDeviceHandlerCount>(kDeviceHandlerBase);

// Returns the address of the entry, not the handler, so a caller can also replace it. A non-null
// result may still point to an empty entry; ExecuteCommand checks both.
CommandHandler* FindCommandHandlerSlot(std::uint32_t code) {
    // The upper bound is exclusive: 20209 gives the last index, 207, and 20210 is already outside.
    if (code >= kWebHandlerBase && code < kWebHandlerBase + kWebHandlerCount) {
        return &g_webCommandHandlers[code - kWebHandlerBase];
    }
    if (code == CmdSetInstrumentClass) return &g_setInstrumentClassHandler;
    if (code >= kDeviceHandlerBase && code < kDeviceHandlerBase + kDeviceHandlerCount) {
        return &g_deviceCommandHandlers[code - kDeviceHandlerBase];
    }
    // Reached by codes below, between and above the ranges, such as 20300; ExecuteCommand treats
    // them like an empty entry.
    return nullptr;
}
