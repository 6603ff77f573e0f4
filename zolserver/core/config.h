// ZolServer.ini beside the program: one fixed-size narrow global (system code page) per key,
// filled once by LoadConfig.
#pragma once

#include <string>

#include "platform/program_path.h"
#include "platform/sync.h"

extern char g_cfgPortZolWebClient[10];
extern char g_cfgPortZolNetDevice[10];
extern char g_cfgPortKT150[10];
extern char g_cfgPortKT310[10];
extern char g_cfgPortStb[10];
extern char g_cfgPortMySql[10];
// Seconds a KT310-listener or set-top-box connection may take to register before it is closed.
extern char g_cfgRegisterTimeOut[10];
constexpr int kDefaultRegisterTimeOutSeconds = 60;
extern char g_cfgDbHost[22];
extern char g_cfgDbUserName[50];
extern char g_cfgDbPassword[50];
// Seconds that one connect, one read and one write on a MySQL connection may take.
extern char g_cfgDbConnectTimeout[10];
extern char g_cfgDbReadTimeout[10];
extern char g_cfgDbWriteTimeout[10];
extern char g_cfgFtpUserName[50];
extern char g_cfgFtpPassword[30];
extern char g_cfgFtpPort[10];
// The directory below which the drive letters of the clients' Windows paths lie (D:\dir\a.bmp is
// <DriveRoot>/D/dir/a.bmp); a relative one lies in the program directory.
extern char g_cfgDriveRoot[260];
extern char g_cfgCustomization[10];
extern char g_cfgOracleHour[10];
extern char g_cfgOracleHost[20];
extern char g_cfgOraclePort[10];
extern char g_cfgOracleViewTable[50];
extern char g_cfgOracleUserName[50];
extern char g_cfgOraclePassword[50];
extern char g_cfgOracleDataSource[50];
// The ODBC driver of the GIS source and its connection attributes ("KEY=VALUE;...", with %HOST%,
// %PORT%, %SID%, %USER% and %PASSWORD% for the settings above).
extern char g_cfgOracleOdbcDriver[200];
extern char g_cfgOracleOdbcAttributes[400];
extern char g_cfgGisChangeDate[10];
extern char g_cfgGisChangeTime[10];
extern char g_cfgGisNodeNumber[10];
extern char g_cfgGisFileLength[10];
extern char g_cfgGisCheckCode[40];

// The program directory with its trailing '/', set by the start-up thread from GetModuleDirectory
// (platform/program_path.h).
extern std::string g_moduleDir;

// Guards the five GISFileChangeInfo globals and their section of the file: the GIS rebuild holds
// it while it sets the globals and writes them back, so that a re-read never sees half of it.
extern platform::CriticalSection g_gisChangeInfoLock;

bool LoadConfig();
// g_cfgDriveRoot as a file-system path (UTF-8), relative to g_moduleDir unless it is absolute.
std::string DriveRootDirectory();
bool ReadGisFileChangeInfo();
bool WriteGisFileChangeInfo();
