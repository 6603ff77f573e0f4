// The main thread as every other thread sees it: its id, to which every thread message of the
// program is posted, and the numbers of the messages that hand work to it. Below the layers that
// post, so that a connection or a command can hand work over without knowing who runs it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread_queue.h"

// 0 until the service host's main loop has recorded it.
extern std::atomic<platform::ThreadId> g_mainThreadId;

// 101 to 105 are numbers of the program's range that nothing posts: the NETPORT commands go from
// the Web clients' threads to the devices without the main thread. The dispatcher hands 102 and
// 105 back to the loop and takes 104 without doing anything.
constexpr std::uint32_t WM_ZOL_STARTUP_COMPLETE = platform::WM_USER + 100;
constexpr std::uint32_t WM_ZOL_RESERVED_102 = platform::WM_USER + 102;
constexpr std::uint32_t WM_ZOL_RESERVED_104 = platform::WM_USER + 104;
constexpr std::uint32_t WM_ZOL_RESERVED_105 = platform::WM_USER + 105;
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

// WM_ZOL_STB_ALARM's lParam: the box's number times this, plus the block's length (at most 40960).
constexpr std::uint64_t kStbAlarmNumberFactor = 100000;
