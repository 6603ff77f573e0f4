// The GIS CSV, RX9 BIN and C-CMTS uploads of a KT310-listener connection: the payload of the block
// that the announcement's flag marked, parsed into the connection's record and stored by the
// main thread step by step (connections/upload_steps.h). The device hears one answer at most:
// a GIS upload "#111" from its last step once its channel rows are stored, an RX9 upload "#111"
// from its status step (or here when it is stored already), a C-CMTS list nothing when it is
// stored; "#110" once when something failed, and nothing of a failed upload stays.
#pragma once

#include <string>

#include "connections/net_endpoint.h"

// Each gives the result of HandleKT310Data (false closes the connection).
bool RunGisUpload(CNetWork_KP& endpoint, int s, const std::string& payload);
bool RunRx9Upload(CNetWork_KP& endpoint, int s, const std::string& payload);
bool RunCcmtsUpload(CNetWork_KP& endpoint, int s, const std::string& payload);
