// The channel-id map of a KT310 connection's upload: each channel name of the upload's project
// with the id of its autotest_data row, loaded at the start of every CSV upload (request 55) and
// read by the section requests. Written on the receive thread under g_deviceRequestLock before
// any step of the upload is posted, read on the main thread while it serves the steps.
#pragma once

#include <cstdint>
#include <string>

void AddChannelIdMapping(int n, std::uint32_t id, const std::u16string& name);
// The id of the first entry whose name equals `name` ignoring A-Z case; 0 for an empty name or
// a name the map does not hold.
std::uint32_t FindChannelIdMapping(int n, const std::u16string& name);
void ClearChannelIdMap(int n);
