// What the command handlers need of the main thread: its id (recorded by the service host's main
// loop) and the numbers of the messages that hand work to it.
#pragma once

#include <cstdint>

#include "platform/thread_queue.h"
#include "service/service_host.h"

constexpr std::uint32_t WM_ZOL_STARTUP_COMPLETE = platform::WM_USER + 100;
constexpr std::uint32_t WM_ZOL_NETPORT_COMMAND_READY = platform::WM_USER + 101;
constexpr std::uint32_t WM_ZOL_NETPORT_WEB_COMMAND = platform::WM_USER + 103;
constexpr std::uint32_t WM_ZOL_DEVICE_REQUEST = platform::WM_USER + 106;
constexpr std::uint32_t WM_ZOL_STB_ALARM = platform::WM_USER + 107;
constexpr std::uint32_t WM_ZOL_SET_DEVICE_CATEGORY = platform::WM_USER + 108;
constexpr std::uint32_t WM_ZOL_SET_STB_CATEGORY = platform::WM_USER + 109;
constexpr std::uint32_t WM_ZOL_STB_REGISTRATION = platform::WM_USER + 110;
constexpr std::uint32_t WM_ZOL_STB_MAC_REGISTRATION = platform::WM_USER + 111;
constexpr std::uint32_t WM_ZOL_DEVICE_OFFLINE = platform::WM_USER + 112;
constexpr std::uint32_t WM_ZOL_STB_OFFLINE = platform::WM_USER + 113;
constexpr std::uint32_t WM_ZOL_ALL_DEVICES_OFFLINE = platform::WM_USER + 114;
constexpr std::uint32_t WM_ZOL_PING_RESULT = platform::WM_USER + 115;
constexpr std::uint32_t WM_ZOL_GIS_FILE_REQUEST = platform::WM_USER + 116;
