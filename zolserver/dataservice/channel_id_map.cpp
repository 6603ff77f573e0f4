/*
 * Keeps a connection's channel names and ids as two parallel lists, joined by their index; a
 * lookup walks them from the start.
 */
#include "dataservice/channel_id_map.h"

#include "connections/connection_tables.h"
#include "history/csv_cell_text.h"

namespace {

ChannelIdMapRecord& MapOf(int n) { return g_kt310Connections.At(n).csvHistory.channelIdMaps; }

}  // namespace

void AddChannelIdMapping(int n, std::uint32_t id, const std::u16string& name) {
    ChannelIdMapRecord& map = MapOf(n);
    map.ids.push_back(id);
    map.names.push_back(name);
}

std::uint32_t FindChannelIdMapping(int n, const std::u16string& name) {
    if (name.empty()) return 0;
    const ChannelIdMapRecord& map = MapOf(n);
    // Checking both sizes keeps the index inside the shorter list.
    for (std::size_t k = 0; k < map.ids.size() && k < map.names.size(); ++k) {
        if (EqualsIgnoreAsciiCase(map.names[k], name)) return map.ids[k];
    }
    return 0;
}

void ClearChannelIdMap(int n) { MapOf(n).Clear(); }
