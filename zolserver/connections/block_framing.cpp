/*
 * Builds and parses length-prefixed blocks and collects their bytes from a socket, in whatever
 * segments they arrive. The ReceiveUntilLength overloads all end in ReceiveInto, where held and
 * wanted are totals counted from the start of the buffer, not increments. The overload for a
 * BlockBuffer lets the buffer grow through Reserve, which charges each growth to one process-wide
 * atomic count before allocating. Heartbeat stripping and byte sums work on memory alone.
 */
#include "connections/block_framing.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/environment.h"

namespace {

// A plain range test is also defined for negative char values, which std::isdigit does not accept.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Counts whole units first and moves the rest once. With a 9-byte unit, the 14 bytes
// "#14LIVE\r\n#14LI" give a count of 1, removed 9 and a rest of 5 bytes. The destination needs
// length - removed + 1 bytes.
bool StripUnits(const char* text, int length, const char* unit, int unitLength, char* destination,
                int& removed) {
    removed = 0;
    int count = 0;
    // The length test comes before the compare, so a unit cut off at the end is never read past.
    while ((count + 1) * unitLength <= length &&
           std::memcmp(text + count * unitLength, unit, unitLength) == 0) {
        ++count;
    }
    if (count == 0) return false;
    removed = count * unitLength;
    // The rest may overlap the text when a caller strips in place.
    std::memmove(destination, text + removed, static_cast<std::size_t>(length - removed));
    destination[length - removed] = '\0';
    return true;
}

// The sum of allocated_ over the live buffers, except for moments inside Reserve and Release, the
// two places that change it.
std::atomic<long long> g_blockBytesInFlight{0};

bool ReceiveInto(platform::SocketHandle socket, char* destination, int capacity, BlockBuffer* growing,
                 int held, int wanted, int& heldOut, std::chrono::steady_clock::time_point deadline);

}  // namespace

BlockBuffer::~BlockBuffer() { Release(); }

// Can be repeated, and the destructor may follow an explicit call: freeing null does nothing and a
// zero allocated_ gives nothing back twice.
void BlockBuffer::Release() {
    std::free(data_);
    data_ = nullptr;
    g_blockBytesInFlight.fetch_sub(allocated_);
    allocated_ = 0;
}

// With a capacity of 100000, requests for 40960, 50000 and 90000 bytes allocate 40960, then 81920,
// then 100000 (163840 capped). A refused request leaves the data and its size as they were.
bool BlockBuffer::Reserve(int bytes) {
    if (bytes > capacity_) bytes = capacity_;
    if (bytes <= allocated_) return true;
    // Doubling keeps the copies few; the block's size caps it.
    long long grown = static_cast<long long>(allocated_) * 2;
    if (grown < bytes) grown = bytes;
    if (grown > capacity_) grown = capacity_;
    const long long more = grown - allocated_;
    const long long limit = platform::CurrentEnvironment()->blockFraming.bytesInFlightLimit;
    // Adds first and tests the sum, so that two threads cannot both claim the same remaining
    // budget; a refused claim is given back at once. overBudget_ is set only here, which sets this
    // failure apart from a failed allocation.
    if (g_blockBytesInFlight.fetch_add(more) + more > limit) {
        g_blockBytesInFlight.fetch_sub(more);
        overBudget_ = true;
        return false;
    }
    // A failed realloc leaves the old bytes valid, so data_ may be replaced only after the null
    // check.
    void* moved = std::realloc(data_, static_cast<std::size_t>(grown));
    if (moved == nullptr) {
        g_blockBytesInFlight.fetch_sub(more);
        return false;
    }
    data_ = static_cast<char*>(moved);
    allocated_ = static_cast<int>(grown);
    return true;
}

long long BlockBytesInFlight() { return g_blockBytesInFlight.load(); }

// "#3123abc" gives digits 3, length 123 and headerSize 5; "#0" gives length 0 and headerSize 2.
// headerSize is written only on success.
int ParseBlockHeader(const char* text, int available, int digitLimit, int& headerSize) {
    if (text == nullptr || available < 2 || text[0] != '#' || !IsDigit(text[1])) return -1;
    int digits = text[1] - '0';
    // A header that has not fully arrived also gives -1: "#31" needs 5 bytes and has 3. A receiver
    // may therefore have to fetch more before it takes -1 as final.
    if (digits > digitLimit || available < 2 + digits) return -1;
    long long length = 0;
    for (int i = 0; i < digits; ++i) {
        char c = text[2 + i];
        if (!IsDigit(c)) return -1;
        length = length * 10 + (c - '0');
    }
    // Nine digits fit an int; a larger limit would not.
    if (length > 0x7fffffffLL) return -1;
    headerSize = digits + 2;
    return static_cast<int>(length);
}

// The longest header is 11 bytes: "#", the digit count and nine digits.
int ParseBlockHeader(const char* text, int digitLimit, int& headerSize) {
    if (text == nullptr) return -1;
    // Only the header bytes are looked at; a NUL ends the text before them.
    int available = 0;
    while (available < 11 && text[available] != '\0') ++available;
    return ParseBlockHeader(text, available, digitLimit, headerSize);
}

// Copies as many bytes as the header announces, so the whole block must already be in memory and
// must not overlap the destination. The copy goes by length, so a payload may contain NUL bytes.
bool ExtractBlockPayload(const char* block, int digitLimit, char* destination, int& payloadLength) {
    int header = 0;
    int length = ParseBlockHeader(block, digitLimit, header);
    if (length < 0) return false;
    payloadLength = length;
    std::memcpy(destination, block + header, static_cast<std::size_t>(length));
    destination[length] = '\0';
    return true;
}

bool ReceiveUntilLength(platform::SocketHandle socket, char* destination, int capacity, int held, int wanted,
                        int& heldOut) {
    return ReceiveUntilLength(socket, destination, capacity, held, wanted, heldOut,
                              std::chrono::steady_clock::time_point::max());
}

bool ReceiveUntilLength(platform::SocketHandle socket, char* destination, int capacity, int held, int wanted,
                        int& heldOut, std::chrono::steady_clock::time_point deadline) {
    return ReceiveInto(socket, destination, capacity, nullptr, held, wanted, heldOut, deadline);
}

// The buffer may still be empty here, with null data; ReceiveInto reserves room and takes the
// pointer again before each receive.
bool ReceiveUntilLength(platform::SocketHandle socket, BlockBuffer& block, int held, int wanted,
                        int& heldOut) {
    return ReceiveInto(socket, block.data(), block.allocated(), &block, held, wanted, heldOut,
                       std::chrono::steady_clock::time_point::max());
}

namespace {

bool ReceiveInto(platform::SocketHandle socket, char* destination, int capacity, BlockBuffer* growing,
                 int held, int wanted, int& heldOut, std::chrono::steady_clock::time_point deadline) {
    // Copied once, so that the whole call works with the same limits. A wait of 1 ms and an
    // attempt limit of 3 give a deadline of 4 ms.
    const platform::Environment::BlockFraming timing = platform::CurrentEnvironment()->blockFraming;
    // The idle attempts the limit allows are one deadline for the whole call: the block has that
    // long to arrive, in whatever segments, and the wait for them ends as bytes arrive.
    const auto idleDeadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<long long>(timing.idleWaitMs) *
                                  (static_cast<long long>(timing.idleAttemptLimit) + 1));
    if (idleDeadline < deadline) deadline = idleDeadline;
    while (held < wanted) {
        if (growing != nullptr) {
            // Room for one more receive, never more than the block can hold.
            if (!growing->Reserve(held + kReceiveChunkBytes)) break;
            // Growing may have moved the bytes, so an earlier pointer is no longer usable.
            destination = growing->data();
            capacity = growing->allocated();
        }
        int room = capacity - held;
        if (room <= 0) break;  // the buffer is full short of the block: it never fits
        if (room > kReceiveChunkBytes) room = kReceiveChunkBytes;
        // Asks for the room there is, not for wanted - held, so bytes beyond wanted, such as the
        // start of a next block, may come along. Callers must go by heldOut.
        const long n =
            platform::ReceiveSome(socket, destination + held, static_cast<std::size_t>(room), true);
        if (n > 0) {
            held += static_cast<int>(n);
            continue;
        }
        // A closed or failed connection brings no more bytes.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        const int left = platform::MsUntil(deadline);
        if (left <= 0) break;
        // The result is not needed: the next receive tells whether there is data, an end or
        // another wait.
        platform::WaitSocketEvent(socket, false, left);
    }
    // Set on every way out, so a caller also learns how much of an incomplete block arrived.
    heldOut = held;
    return held >= wanted;
}

}  // namespace

bool StripHeartbeats(const char* text, int length, char* destination, int& removed) {
    return StripUnits(text, length, kHeartbeat, kHeartbeatLength, destination, removed);
}

// On "#14LIVE\r\n" this removes 7 bytes and leaves the CR LF as the rest.
bool StripBareHeartbeats(const char* text, int length, char* destination, int& removed) {
    return StripUnits(text, length, kBareHeartbeat, kBareHeartbeatLength, destination, removed);
}

void EnableTcpKeepAlive(platform::SocketHandle socket) { platform::SetKeepAlive(socket, 10000, 2000); }

// Bytes count as 0 to 255: a hundred 0xff bytes add up to 25500, where signed chars would
// subtract.
int SumBytes(const void* bytes, int length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::uint32_t sum = 0;
    for (int i = 0; i < length; ++i) sum += p[i];
    return static_cast<int>(sum);
}

// "abc" sums to 294, so the result is 21930 - 294 = 21636. Subtracting unsigned lets a larger sum
// wrap into a negative int without signed overflow.
int ComputeBlockChecksum(const void* bytes, int length) {
    return static_cast<int>(0x55AAu - static_cast<std::uint32_t>(SumBytes(bytes, length)));
}

bool TextEquals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool IsServerNetworkAlive() { return platform::CurrentEnvironment()->networkAlive(); }

// The digit count is one character, so the payload's size may have at most nine digits. Ten bytes
// give "#210", the payload and CR LF.
std::string BuildBlock(std::string_view payload) {
    std::string length = std::to_string(payload.size());
    std::string block;
    block.reserve(payload.size() + length.size() + 4);
    block += '#';
    block += static_cast<char>('0' + length.size());
    block += length;
    block.append(payload.data(), payload.size());
    block += "\r\n";
    return block;
}
