#include "connections/session_record.h"

#include <cstring>

#include "history/history_records.h"
#include "platform/codepage.h"

KT310SessionInfo g_kt310Sessions[kKt310ConnectionCount + 1];

char g_kt310OnlineSerials[kKt310ConnectionCount + 1][20];
std::mutex g_onlineSerialLock;
std::string g_kt310ChannelTableNames[kKt310ConnectionCount + 1];
std::string g_kt310UserPasswords[kKt310ConnectionCount + 1];
std::string g_kt310WorkOrderIds[kKt310ConnectionCount + 1];
std::string g_kt310ProjectIds[kKt310ConnectionCount + 1];
std::string g_kt310GisPushParams[kKt310ConnectionCount + 1];
std::atomic<std::uint8_t> g_kt310GisPushPending[kKt310ConnectionCount + 1];
std::atomic<std::uint8_t> g_kt310CcmtsPushPending[kKt310ConnectionCount + 1];
std::string g_kt310ReplyTexts[kKt310ConnectionCount + 1];

void StoreSessionTextImpl(char* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::string_view cut = platform::CutGbk(text, size - 1);
    std::memcpy(field, cut.data(), cut.size());
}

void ClearKT310Session(int connectionNumber, bool connectionEnd) {
    if (connectionNumber < 1 || connectionNumber > kKt310ConnectionCount) return;
    KT310SessionInfo& s = g_kt310Sessions[connectionNumber];
    std::memset(s.categoryId, 0, sizeof s.categoryId);
    std::memset(s.categoryName, 0, sizeof s.categoryName);
    std::memset(s.categoryFunction, 0, sizeof s.categoryFunction);
    std::memset(s.deviceType, 0, sizeof s.deviceType);
    std::memset(s.serialNumber, 0, sizeof s.serialNumber);
    std::memset(s.softwareVersion, 0, sizeof s.softwareVersion);
    std::memset(s.deviceMac, 0, sizeof s.deviceMac);
    std::memset(s.cmMac, 0, sizeof s.cmMac);
    std::memset(s.peerIp, 0, sizeof s.peerIp);
    s.categorySet = 0;
    s.enrolled = 0;
    std::memset(s.itemEnrolled, 0, sizeof s.itemEnrolled);
    s.historyDuplicate = 0;
    s.externId = 0;
    s.deviceId = 0;
    s.familyCode = kFamilyNone;
    {
        std::lock_guard<std::mutex> hold(g_onlineSerialLock);
        std::memset(g_kt310OnlineSerials[connectionNumber], 0, sizeof g_kt310OnlineSerials[connectionNumber]);
    }
    if (connectionEnd) {
        g_kt310ChannelTableNames[connectionNumber].clear();
        g_kt310UserIds[connectionNumber].clear();
        g_kt310UserPasswords[connectionNumber].clear();
        g_kt310WorkOrderIds[connectionNumber].clear();
        g_kt310ProjectIds[connectionNumber].clear();
        g_kt310GisPushParams[connectionNumber].clear();
        g_kt310ReplyTexts[connectionNumber].clear();
    }
}
