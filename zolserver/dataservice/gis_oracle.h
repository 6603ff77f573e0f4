// The Oracle GIS source and the daily GIS thread, as the start-up uses them.
#pragma once

bool ConnectGisOracle();
bool DisconnectGisOracle();
// Reads the GIS view, rebuilds the GIS data and its files and the change information.
bool UpdateGisDataFromOracle();
// The daily GIS job's thread.
void GisUpdateThreadProc();
