// The program as installer and as service: switches, service entry, control handler,
// single-instance test and the main thread's message loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/service_manager.h"
#include "platform/thread_queue.h"

// The main thread, to which every thread message of the program is posted; 0 until the main
// loop has recorded it.
extern std::atomic<platform::ThreadId> g_mainThreadId;

// The program entry: installs, removes or runs the service; always 0.
int ZolServerMain(int argc, char** argv);

bool InstallService();
bool UninstallService();
void ServiceMain(int argc, char** argv);
void ServiceCtrlHandler(std::uint32_t control);
bool IsSingleInstance();
void RunMainMessageLoop();

// The command-line switch of the arguments after the program name; Run when there is none.
enum class CommandSwitch { Install, Uninstall, Run };
CommandSwitch ParseCommandSwitch(int argc, char** argv);
