// The start-up reset of the connection tables and registries, run once before any listener
// opens.
#include <cstring>

#include "connections/connection_busy.h"
#include "connections/connection_tables.h"
#include "connections/device_type_config.h"
#include "connections/netport_device_info.h"
#include "connections/netport_links.h"
#include "connections/netport_registry.h"
#include "connections/session_record.h"
#include "history/history_records.h"

bool InitServerParameters() {
    for (auto& used : g_webClientSlotUsed) used.store(0);

    for (int k = 0; k <= kKT310DeviceCount; ++k) {
        SetPeerIpText(g_kt310PeerIps[k], nullptr);
        g_kt310CsvLevelUnit[static_cast<std::size_t>(k)] = 0;
        g_kt310CsvCodePage[static_cast<std::size_t>(k)] = 65001;
        g_kt310SlotUsed[k].store(0);
        g_kt310DbBusy[k].store(0);
    }

    // The set-top-box tables are zero when the process starts; writing only what is not zero
    // keeps their untouched pages unmapped.
    for (int b = 0; b <= kStbCount; ++b) {
        if (g_stbPeerIps[b][0] != '\0') SetPeerIpText(g_stbPeerIps[b], nullptr);
        if (g_stbSlotUsed[b].load(std::memory_order_relaxed) != 0) g_stbSlotUsed[b].store(0);
    }

    for (int n = 0; n <= kNetportNumberCount; ++n) {
        SetPeerIpText(g_netDevicePeerIps[n], nullptr);
        ClearDeviceSlotName(n);
        g_netDeviceSlotUsed[n].store(0);
        {
            platform::CriticalSectionLock hold(g_netportClientLock);
            g_netportClientLists[n].clear();
        }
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
    return true;
}
