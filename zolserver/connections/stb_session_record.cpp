#include "connections/stb_session_record.h"

std::atomic<std::uint8_t> g_stbFlags[kStbCount + 1][2];
char g_stbSerials[kStbCount + 1][20];
