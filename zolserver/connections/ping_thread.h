// The ping thread: on each trigger it sends one ICMP echo request to the stored address, and when
// the address answers within a second it asks the instrument there for its identity; the result
// goes to the requesting Web client through the main thread (WM_ZOL_PING_RESULT).
//
// ICMP goes through a datagram ICMP socket where net.ipv4.ping_group_range covers the process's
// group, through a raw socket (CAP_NET_RAW) otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

// The request of command 20201, written and read under g_pingRequestLock.
extern std::mutex g_pingRequestLock;
extern std::u16string g_pingHost;
extern std::int32_t g_pingRequester;  // Web-client connection number; 0: no request yet

// Wakes the ping thread (started on first use) for the request stored at that time. A trigger
// during a request starts one more pass afterwards.
void TriggerPing();

// Stores a request and triggers the thread.
void RequestPing(const std::u16string& host, std::int32_t requester);

// The 45-byte echo request with identifier and sequence `counter` (low 16 bits) and `tick`.
inline constexpr std::size_t kIcmpEchoLength = 45;
std::array<std::uint8_t, kIcmpEchoLength> BuildIcmpEcho(std::uint32_t counter, std::uint32_t tick);

// Whether a received datagram (with its IP header when `raw`) is the echo reply to the request
// numbered `counter`; a datagram ICMP socket's identifier is the kernel's and is not compared.
bool IsEchoReplyFor(const std::uint8_t* bytes, std::size_t length, bool raw, std::uint16_t counter);

// The counter of the next echo request (1 at start; each request takes one).
std::uint32_t NextIcmpCounter();

// One request, on the caller's thread: "#16err:-4\r\n" when no echo reply from `host` with the
// request's identifier and sequence came within a second, else the identity (or "0") with "\r\n".
// False when no result can be given (no ICMP socket, a failed wait): nothing is to be sent.
bool PingAndIdentify(const std::string& host, std::string& result);
