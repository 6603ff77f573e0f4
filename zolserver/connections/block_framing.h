// Definite-length blocks ("#", digit count n, n length digits, payload, CR LF) and the small helpers
// every receive handler uses; the reply and heartbeat words are core/request_codes_and_replies.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/request_codes_and_replies.h"
#include "platform/socket.h"

// Most bytes one receive attempt takes.
constexpr int kReceiveChunkBytes = 40960;

// The length L of the block at the start of `text` (which holds `available` bytes), and its header
// size n + 2; -1 for a malformed header or a digit count above `digitLimit`.
int ParseBlockHeader(const char* text, int available, int digitLimit, int& headerSize);
// The same on a NUL-terminated text.
int ParseBlockHeader(const char* text, int digitLimit, int& headerSize);

// Copies the payload of the whole block in `block` to `destination` (room for the payload and a NUL).
bool ExtractBlockPayload(const char* block, int digitLimit, char* destination, int& payloadLength);

// The buffer of one block being received: it grows as the block's bytes arrive, up to the block's
// whole size, and is never initialised (only what arrives is touched). What every such buffer
// holds counts against one budget for the whole service (the environment's blockFraming), so
// peers that announce large blocks and send them slowly cannot together take the memory.
class BlockBuffer {
public:
    // For a block of at most `capacity` bytes; nothing is taken yet.
    explicit BlockBuffer(int capacity) : capacity_(capacity) {}
    ~BlockBuffer();
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    // Room for at least `bytes` bytes (at most the capacity); false when the service's budget
    // cannot take them or there is no memory (OverBudget tells which). The data may move.
    bool Reserve(int bytes);
    // Frees the bytes and gives them back to the budget.
    void Release();
    char* data() { return data_; }
    int allocated() const { return allocated_; }
    int capacity() const { return capacity_; }
    bool OverBudget() const { return overBudget_; }

private:
    char* data_ = nullptr;
    int allocated_ = 0;
    int capacity_ = 0;
    bool overBudget_ = false;
};

// The bytes that blocks being received hold now, for the whole service.
long long BlockBytesInFlight();

// Appends received bytes to `destination` until it holds `wanted` bytes, waiting on the socket for
// them; false when the peer closes, the socket fails, the capacity is reached first or the
// environment's blockFraming time (its idle attempts times their wait, platform/environment.h)
// is over, counted from the call.
bool ReceiveUntilLength(platform::SocketHandle socket, char* destination, int capacity, int held, int wanted,
                        int& heldOut);
// The same, giving up also at `deadline` (a peer that trickles its bytes never runs out of attempts).
bool ReceiveUntilLength(platform::SocketHandle socket, char* destination, int capacity, int held, int wanted,
                        int& heldOut, std::chrono::steady_clock::time_point deadline);

// The same into a block buffer that grows as bytes arrive: false also when it cannot grow (see
// BlockBuffer::OverBudget).
bool ReceiveUntilLength(platform::SocketHandle socket, BlockBuffer& block, int held, int wanted,
                        int& heldOut);

// Removes the whole "#14LIVE\r\n" units at the start of `text`; the rest goes to `destination`
// with a NUL. False (destination untouched) when the text does not begin with one.
bool StripHeartbeats(const char* text, int length, char* destination, int& removed);
// The same for the bare "#14LIVE" units.
bool StripBareHeartbeats(const char* text, int length, char* destination, int& removed);

// Keep-alive on, first probe after 10000 ms, then every 2000 ms; failures are ignored.
void EnableTcpKeepAlive(platform::SocketHandle socket);

int SumBytes(const void* bytes, int length);
// 0x55AA minus the byte sum, in 32-bit two's complement.
int ComputeBlockChecksum(const void* bytes, int length);

bool TextEquals(const char* a, const char* b);

// Whether the host has a working network connection other than loopback (the environment's
// network-alive test).
bool IsServerNetworkAlive();

// "#", the digit count, the length, the payload and CR LF.
std::string BuildBlock(std::string_view payload);
