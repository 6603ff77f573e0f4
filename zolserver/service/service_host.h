// The program as installer and as service: switches, service entry, control handler,
// single-instance test and the main thread's message loop.
#pragma once

#include <cstdint>

#include "core/main_thread.h"
#include "platform/service_manager.h"
#include "platform/thread_queue.h"

// The program entry: installs, removes or runs the service; always 0.
int ZolServerMain(int argc, char** argv);

bool InstallService();
bool UninstallService();
void ServiceMain(int argc, char** argv);
void ServiceCtrlHandler(std::uint32_t control);
bool IsSingleInstance();
void RunMainMessageLoop();
// The start-up could not make a service that works: the main loop ends, and the process with a
// failure status, which the service manager counts as a failed start.
void EndServiceAfterFailedStart();
// Another run has taken the database while this one's lock connection was broken: the service
// stops as on a stop control, writes nothing more, and ends with a failure status.
void EndServiceAfterLostDatabase();

// The command-line switch of the arguments after the program name; Run when there is none.
enum class CommandSwitch { Install, Uninstall, Run };
CommandSwitch ParseCommandSwitch(int argc, char** argv);
