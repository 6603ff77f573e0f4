// The GIS data: the Oracle view read through its ODBC source, the GIS file with its MD5 check
// file and change information, the daily GIS thread, and the two answers instruments fetch.
#pragma once

#include <string>

#include "platform/sync.h"

// Serialises the work on the GIS source (connect, export, disconnect). It is the GIS work's own:
// a source that does not answer never holds up the MySQL requests.
extern platform::CriticalSection g_gisOracleLock;

bool ConnectGisOracle();
bool DisconnectGisOracle();
// Reads the GIS view and, when all of it was read and both files are written, publishes it: the
// GIS file, its MD5 file, the change information in ZolServer.ini and the node table that the
// download answers from change together. A failure leaves all four as they were.
bool UpdateGisDataFromOracle();
// True when the local hour has become the configured `Hour` since the last call.
bool IsGisUpdateHour();
// Sets both remembered hours to the configured hour, as at start-up.
void ResetGisUpdateHours();
// The daily GIS job's thread.
void GisUpdateThreadProc();

// The 52-byte change answer built from the change information that ZolServer.ini holds now.
std::string GisChangeInfoAnswer();
// The published GIS file image (280 zero bytes before the first export of the run).
std::string GisFileImage();
