// The numbered connections of one kind: per number the slot (taken or free), the generation, the
// main thread's busy flag, the socket that other threads answer on, the peer's address, and the
// kind's record of everything else the connection keeps. Numbers run from 1 to Count; entry 0
// is never given out.
//
// The whole table is zero bytes when the process starts (constant-initialised, no constructor
// runs per entry), so the pages of its 5,000,001 set-top-box entries cost nothing until a
// connection touches them. New per-connection state goes into the kind's record, never into a
// table of its own: the record's Reset() then clears it with the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "connections/socket_table.h"
#include "platform/atomic_cell.h"

// A dotted IPv4 address with its NUL.
constexpr std::size_t kPeerIpBytes = 16;
using PeerIpText = char[kPeerIpBytes];

// Copies a peer address into its entry, cut to fit; an empty text empties it.
void SetPeerIpText(PeerIpText& entry, const char* text);

// Gives `object` back the state it had when the process started, in place: whatever members it
// gains later are reset with it.
template <class T>
void Renew(T& object) {
    std::destroy_at(&object);
    std::construct_at(&object);
}

template <class Record, int Count>
class ConnectionTable {
public:
    static constexpr int kCount = Count;

    constexpr ConnectionTable() = default;
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    static bool Holds(int n) { return n >= 1 && n <= Count; }

    // The slots. Only the kind's accept thread takes numbers, so a scan and a take cannot race
    // with another taker; the session that ends frees its number.
    bool IsTaken(int n, std::memory_order order = std::memory_order_acquire) const {
        return Holds(n) && slotUsed_[n].load(order) != 0;
    }
    // Takes number n when it is free.
    bool Take(int n) {
        if (!Holds(n) || slotUsed_[n].load(std::memory_order_acquire) != 0) return false;
        slotUsed_[n].store(1, std::memory_order_release);
        return true;
    }
    // The lowest free number up to `highest` (cut to the table), taken; 0 when none is free.
    int TakeLowestFree(int highest) {
        if (highest > Count) highest = Count;
        for (int n = 1; n <= highest; ++n) {
            if (Take(n)) return n;
        }
        return 0;
    }
    void Release(int n) {
        if (Holds(n)) slotUsed_[n].store(0, std::memory_order_release);
    }

    // Counts the connections that number n has ended: work posted for a connection carries the
    // generation that it had, and the main thread drops work whose connection has ended.
    platform::AtomicCell<std::uint32_t>& Generation(int n) { return generation_[n]; }
    // 1 while the main thread works for connection n (connections/connection_busy.h).
    platform::AtomicCell<std::uint32_t>& DbBusy(int n) { return dbBusy_[n]; }

    ConnectionSocketTable<Count + 1>& Sockets() { return sockets_; }

    // Written by the accept thread before the session starts, emptied when the number is freed.
    const char* PeerIp(int n) const { return peerIps_[n]; }
    void SetPeerIp(int n, const char* text) { SetPeerIpText(peerIps_[n], text); }

    // Connection n's record; n must be a number of the table (entry 0 is the record of none).
    Record& At(int n) { return records_[n]; }

    // Connection n's record and busy flag back to their state at process start (the record's
    // Reset says in what order and under which lock). Numbers outside 1 to Count are ignored.
    void Reset(int n) {
        if (!Holds(n)) return;
        // The busy flag first: whoever sees the record reset sees the whole reset.
        dbBusy_[n].store(0);
        records_[n].Reset(n);
    }

    // The start-up reset, before any listener opens: every number free, no busy flag, no peer
    // address. Only what is not zero is written, so the untouched pages of a large table stay
    // untouched. The records need nothing: a session resets its record before it frees the
    // number, so the record of a free number is as the process started it.
    void ResetAll() {
        for (int n = 0; n <= Count; ++n) {
            if (slotUsed_[n].load(std::memory_order_relaxed) != 0) {
                slotUsed_[n].store(0);
                // The main thread works only for numbers that are taken.
                if (dbBusy_[n].load() != 0) dbBusy_[n].store(0);
            }
            if (peerIps_[n][0] != '\0') SetPeerIpText(peerIps_[n], nullptr);
        }
    }

private:
    platform::AtomicCell<std::uint8_t> slotUsed_[Count + 1]{};
    platform::AtomicCell<std::uint32_t> generation_[Count + 1]{};
    platform::AtomicCell<std::uint32_t> dbBusy_[Count + 1]{};
    PeerIpText peerIps_[Count + 1]{};
    ConnectionSocketTable<Count + 1> sockets_;
    Record records_[Count + 1]{};
};
