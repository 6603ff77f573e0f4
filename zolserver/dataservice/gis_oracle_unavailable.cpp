// The Oracle GIS source is not built yet: each operation says so in the log and fails, so that
// the start-up logs its GIS failure lines and goes on, and no GIS file is claimed to exist.
#include "core/log.h"
#include "dataservice/gis_oracle.h"

bool ConnectGisOracle() {
    WriteLog("ZolServer(GIS数据) Oracle数据库访问不可用...");
    return false;
}

bool DisconnectGisOracle() { return false; }

bool UpdateGisDataFromOracle() {
    WriteLog("ZolServer(GIS数据) Oracle数据库访问不可用...");
    return false;
}

void GisUpdateThreadProc() { WriteLog("ZolServer(GIS数据) 每日GIS数据更新线程不可用..."); }
