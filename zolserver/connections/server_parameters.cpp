// The start-up reset of the connection tables and registries, run once before any listener
// opens.
#include <mutex>

#include "connections/announced_upload.h"
#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "connections/netport/device_info.h"
#include "connections/netport/links.h"
#include "connections/netport/registry.h"
#include "history/device_ftp_client.h"
#include "history/kt150_history_files.h"

bool InitServerParameters() {
    g_webClientConnections.ResetAll();
    g_netDeviceConnections.ResetAll();
    g_kt310Connections.ResetAll();
    g_stbConnections.ResetAll();

    for (int n = 0; n <= kNetportNumberCount; ++n) {
        ClearDeviceSlotName(n);
        {
            platform::CriticalSectionLock hold(g_netportClientLock);
            g_netportClientLists[n].clear();
        }
        // Every platform device's record, as a platform-device session resets its own when it starts.
        ResetNetportDeviceInfo(n);
    }
    {
        platform::CriticalSectionLock hold(g_netportClientLock);
        for (NetportClientOwner& owner : g_netportClientAssoc) owner = {0, 0};
    }
    for (auto& state : g_netportLinkState) state.store(0);
    for (auto& pending : g_netportPendingFlag) pending.store(0);

    {
        platform::CriticalSectionLock hold(g_deviceTypeConfigLock);
        g_cardTypes.ids.clear();
        g_cardTypes.names.clear();
        g_cardTypes.functions.clear();
    }
    // The images that the KT150 commands decode into start empty, their info blocks from the
    // template.
    {
        std::lock_guard<std::recursive_mutex> hold(g_deviceFtpLock);
        for (int kind : {kKt150HistoryTilt, kKt150HistoryLevel, kKt150HistoryQam, kKt150HistorySpectrum}) {
            ResetKt150HistoryImage(kind);
        }
    }
    ClearAnnouncedCsvUpload();
    return true;
}
