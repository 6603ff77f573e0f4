/*
 * Carries Web clients' commands to NETPORT devices through one fixed ring per NETPORT, each with
 * its own lock and condition variable, so NETPORTs do not block one another here. A sender appends
 * at the tail and signals; the consumer waits, then peeks, takes or drops at the head. Waiting
 * does not remove an entry, so a take has to follow it. To end a wait, set the stop flag first and
 * then wake the ring. The last two functions stamp a requester with its connection's generation
 * and later tell whether that connection is still the same one.
 */
#include "connections/netport/rings.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "connections/connection_tables.h"
#include "core/log.h"
#include "platform/codepage.h"

namespace {

// Entries from `head` up to, but not including, `tail` are waiting. Equal indexes mean empty, so
// one slot stays free and at most kNetportRingEntries - 1 commands wait, 99 of 100.
struct NetportCommandRing {
    NetportCommand entries[kNetportRingEntries]{};
    std::int32_t head = 0;
    std::int32_t tail = 0;
};

// Zero pages until a NETPORT is used: about 124 MB of address space, little of it ever touched.
// Constant-initialised: an entry's default member values make its constructor non-trivial, and a
// table built by a constructor at start writes every one of its pages.
constinit NetportCommandRing g_netportCommandRings[kNetportTableCount]{};
std::mutex g_commandRingLocks[kNetportTableCount];
// Signalled under the ring's lock when an entry joins it (or the NETPORT's thread is stopped).
std::condition_variable g_commandRingFilled[kNetportTableCount];

// Number 0 is refused although the tables have an element for it. Callers check this before they
// index the locks or rings.
bool Mountable(int netport) { return netport >= 1 && netport < kNetportTableCount; }

int Next(int index) { return (index + 1) % kNetportRingEntries; }

// ASCII letters compare without case, other characters exactly. One trailing CR LF is accepted; a
// lone LF or a trailing space makes the line differ.
bool LineIs(const std::u16string& line, const char16_t* word) {
    const std::u16string w(word);
    auto equalIgnoringCase = [](const std::u16string& a, const std::u16string& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char16_t x = a[i], y = b[i];
            if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
            if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
            if (x != y) return false;
        }
        return true;
    };
    return equalIgnoringCase(line, w) || equalIgnoringCase(line, w + u"\r\n");
}

}  // namespace

// The code or the text alone is enough, so a line with code 0 is still recognised by its text. The
// tests run in order: code 20008 with the SOR line gives kindSorTrace, not kindIdentityQuery.
NetportCommandKind ClassifyNetportCommand(std::uint32_t code, const char* line) {
    const std::u16string text = platform::GbkToUtf16Lossy(line == nullptr ? "" : line);
    if (code == 20101 || LineIs(text, u"SERVer:REMOte:PRINtscreen?") || LineIs(text, u"0290RMODelname?")) {
        return kindScreenPrint;
    }
    if (code == 20102 || LineIs(text, u"CURRent:SAMPling:SOR?")) return kindSorTrace;
    if (code == 20008 || code == 20009 || LineIs(text, u"COMMon:DEVice:TYPe?") || LineIs(text, u"*IDN?")) {
        return kindIdentityQuery;
    }
    return kindOther;
}

bool AppendNetportCommand(int netport, const NetportCommand& command) {
    if (!Mountable(netport)) return false;
    std::lock_guard<std::mutex> hold(g_commandRingLocks[netport]);
    NetportCommandRing& ring = g_netportCommandRings[netport];
    // With head 0 and tail 99, Next(99) is 0, so the ring is full. Filling the last slot would
    // make the indexes equal, which reads as empty.
    if (Next(ring.tail) == ring.head) {
        WriteLog(
            "ZolServer(Web前端多连接设备网口发送命令到线程队列) "
            "设备网口NETPORT(%d)命令队列已满,命令被丢弃...",
            netport);
        return false;
    }
    ring.entries[ring.tail] = command;
    ring.tail = Next(ring.tail);
    g_commandRingFilled[netport].notify_all();
    return true;
}

bool TakeNetportCommand(int netport, NetportCommand& command) {
    if (!Mountable(netport)) return false;
    std::lock_guard<std::mutex> hold(g_commandRingLocks[netport]);
    NetportCommandRing& ring = g_netportCommandRings[netport];
    if (ring.head == ring.tail) return false;
    command = ring.entries[ring.head];
    // The slot is reset so that the taken command's contents do not linger until the ring comes
    // round to it again.
    ring.entries[ring.head] = NetportCommand{};
    ring.head = Next(ring.head);
    return true;
}

// The lock is released on return, so a later take can meet another entry if a different thread
// took or emptied in between.
bool PeekNetportCommand(int netport, NetportRequester& requester) {
    if (!Mountable(netport)) return false;
    std::lock_guard<std::mutex> hold(g_commandRingLocks[netport]);
    const NetportCommandRing& ring = g_netportCommandRings[netport];
    if (ring.head == ring.tail) return false;
    requester = ring.entries[ring.head].requester;
    return true;
}

void DropNetportCommand(int netport) {
    NetportCommand dropped;
    TakeNetportCommand(netport, dropped);
}

bool NetportCommandRingEmpty(int netport) {
    if (!Mountable(netport)) return true;
    std::lock_guard<std::mutex> hold(g_commandRingLocks[netport]);
    return g_netportCommandRings[netport].head == g_netportCommandRings[netport].tail;
}

int NetportCommandCount(int netport) {
    if (!Mountable(netport)) return 0;
    std::lock_guard<std::mutex> hold(g_commandRingLocks[netport]);
    const NetportCommandRing& ring = g_netportCommandRings[netport];
    // Adding the ring size keeps the difference from going negative after a wrap: head 98 and tail
    // 3 give (3 - 98 + 100) % 100 = 5.
    return (ring.tail - ring.head + kNetportRingEntries) % kNetportRingEntries;
}

bool WaitForNetportCommand(int netport, const std::atomic<std::uint8_t>& stop) {
    if (!Mountable(netport)) return false;
    std::unique_lock<std::mutex> hold(g_commandRingLocks[netport]);
    const NetportCommandRing& ring = g_netportCommandRings[netport];
    // The condition is tested under the lock before sleeping and after each wake-up, so an entry
    // or stop that came earlier is not missed and a spurious wake-up goes back to sleep.
    g_commandRingFilled[netport].wait(hold, [&] { return stop.load() != 0 || ring.head != ring.tail; });
    // Stop wins over waiting entries: the result is then false and the entries stay in the ring.
    return stop.load() == 0;
}

void WakeNetportRings(int netport) {
    if (!Mountable(netport)) return;
    // The stop flag is set outside this lock. Taking the lock here keeps the signal from falling
    // between the waiter's test of the flag and its sleep, where it would be lost.
    std::lock_guard<std::mutex> hold(g_commandRingLocks[netport]);
    g_commandRingFilled[netport].notify_all();
}

void EmptyNetportRings(int netport) {
    if (!Mountable(netport)) return;
    std::lock_guard<std::mutex> hold(g_commandRingLocks[netport]);
    NetportCommandRing& ring = g_netportCommandRings[netport];
    // Only touched pages are written: an unused ring stays zero pages.
    if (ring.head != ring.tail || ring.head != 0) {
        for (NetportCommand& entry : ring.entries) entry = NetportCommand{};
        ring.head = 0;
        ring.tail = 0;
    }
}

bool IsLiveRequester(const NetportRequester& requester) {
    return requester.endpoint != nullptr && g_webClientConnections.IsTaken(requester.client) &&
           g_webClientConnections.Generation(requester.client).load() == requester.generation;
}

NetportRequester CurrentRequester(CNetWork_KP* endpoint, std::int32_t client) {
    NetportRequester requester;
    requester.endpoint = endpoint;
    requester.client = client;
    // A number the table does not hold leaves the generation at its default value.
    if (g_webClientConnections.Holds(client)) {
        requester.generation = g_webClientConnections.Generation(client).load();
    }
    return requester;
}
