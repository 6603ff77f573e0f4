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
#include <mutex>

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

    // The slots: the kind's accept side takes numbers, the session that ends frees its number.
    bool IsTaken(int n, std::memory_order order = std::memory_order_acquire) const {
        return Holds(n) && slotUsed_[n].load(order) != 0;
    }
    // Takes number n when it is free.
    bool Take(int n) {
        if (!Holds(n)) return false;
        std::lock_guard<std::mutex> hold(indexLock_);
        if (slotUsed_[n].load(std::memory_order_acquire) != 0) return false;
        MarkLocked(n, true);
        return true;
    }
    // The lowest free number up to `highest` (cut to the table), taken; 0 when none is free. It
    // is found through the index of taken numbers, not by trying every number below it.
    int TakeLowestFree(int highest) {
        if (highest > Count) highest = Count;
        std::lock_guard<std::mutex> hold(indexLock_);
        const int n = LowestFreeLocked();
        if (n == 0 || n > highest) return 0;
        MarkLocked(n, true);
        return n;
    }
    void Release(int n) {
        if (!Holds(n)) return;
        std::lock_guard<std::mutex> hold(indexLock_);
        MarkLocked(n, false);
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
        std::lock_guard<std::mutex> hold(indexLock_);
        for (int n = 0; n <= Count; ++n) {
            if (slotUsed_[n].load(std::memory_order_relaxed) != 0) {
                MarkLocked(n, false);
                // The main thread works only for numbers that are taken.
                if (dbBusy_[n].load() != 0) dbBusy_[n].store(0);
            }
            if (peerIps_[n][0] != '\0') SetPeerIpText(peerIps_[n], nullptr);
        }
    }

private:
    // The index: a bit per number (set: taken; number 0 counts as taken), a bit per word of those
    // that is full, and a bit per word of those. Zero bits, as the zero-filled table starts, are
    // free numbers.
    static constexpr int kWords = (Count + 1 + 63) / 64;
    static constexpr int kFullWords = (kWords + 63) / 64;
    static constexpr int kFullGroups = (kFullWords + 63) / 64;

    void MarkLocked(int n, bool taken) {
        slotUsed_[n].store(taken ? 1 : 0, std::memory_order_release);
        const int word = n / 64;
        const std::uint64_t bit = std::uint64_t{1} << (n % 64);
        if (taken) {
            takenBits_[word] |= bit;
            if (takenBits_[word] != ~std::uint64_t{0}) return;
            fullWords_[word / 64] |= std::uint64_t{1} << (word % 64);
            if (fullWords_[word / 64] != ~std::uint64_t{0}) return;
            fullGroups_[word / 4096] |= std::uint64_t{1} << ((word / 64) % 64);
        } else {
            takenBits_[word] &= ~bit;
            fullWords_[word / 64] &= ~(std::uint64_t{1} << (word % 64));
            fullGroups_[word / 4096] &= ~(std::uint64_t{1} << ((word / 64) % 64));
        }
    }

    // The lowest number whose bit is clear, 0 when there is none.
    int LowestFreeLocked() {
        // Number 0 is never given out: it is taken once, for good, by the first look.
        if ((takenBits_[0] & 1) == 0) MarkLocked(0, true);
        for (int g = 0; g < kFullGroups; ++g) {
            if (fullGroups_[g] == ~std::uint64_t{0}) continue;
            const int group = g * 64 + __builtin_ctzll(~fullGroups_[g]);
            if (group >= kFullWords) return 0;
            const int word = group * 64 + __builtin_ctzll(~fullWords_[group]);
            if (word >= kWords) return 0;
            const int n = word * 64 + __builtin_ctzll(~takenBits_[word]);
            return n <= Count ? n : 0;
        }
        return 0;
    }

    platform::AtomicCell<std::uint8_t> slotUsed_[Count + 1]{};
    std::uint64_t takenBits_[kWords]{};
    std::uint64_t fullWords_[kFullWords]{};
    std::uint64_t fullGroups_[kFullGroups]{};
    std::mutex indexLock_;
    platform::AtomicCell<std::uint32_t> generation_[Count + 1]{};
    platform::AtomicCell<std::uint32_t> dbBusy_[Count + 1]{};
    PeerIpText peerIps_[Count + 1]{};
    ConnectionSocketTable<Count + 1> sockets_;
    Record records_[Count + 1]{};
};
