#include "core/startup.h"

#include "core/config.h"

void StartupThreadProc() {
    g_moduleDir = GetModuleDirectory();
    LoadConfig();
    // The steps after the configuration (schema catalogue, server parameters, command
    // definitions, GIS data, the MySQL connections, device states, the listeners, the start-up
    // message and its closing log line, the daily GIS thread) come with their subsystems.
}
