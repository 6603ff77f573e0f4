/*
 * Checks number allocation, the reset of one number, the start-up reset and the peer address text
 * of the connection table, plus the state of a fresh set-top-box record. Each table test builds
 * its own table of four numbers, so none depends on another's leftovers. Within a test the order
 * of calls matters, because later expectations rest on the numbers taken and released before them.
 */
#include "connections/connection_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "connections/connection_tables.h"

namespace {

using SmallTable = ConnectionTable<StbConnection, 4>;

TEST(ConnectionTable, NumbersAreTakenLowestFirstAndFreedForTheNext) {
    auto table = std::make_unique<SmallTable>();
    EXPECT_EQ(table->TakeLowestFree(4), 1);
    EXPECT_EQ(table->TakeLowestFree(4), 2);
    EXPECT_FALSE(table->Take(2));
    EXPECT_TRUE(table->Take(4));
    EXPECT_EQ(table->TakeLowestFree(2), 0) << "a limit below the table";
    // Numbers 1, 2 and 4 are taken here, so 3 is the last one free, and the search must stop at 4
    // despite the limit of 100.
    EXPECT_EQ(table->TakeLowestFree(100), 3) << "a limit above the table counts as its size";
    EXPECT_EQ(table->TakeLowestFree(4), 0);
    table->Release(2);
    EXPECT_FALSE(table->IsTaken(2));
    EXPECT_EQ(table->TakeLowestFree(4), 2);
    EXPECT_FALSE(table->Take(0));
    EXPECT_FALSE(table->Take(5));
    EXPECT_FALSE(table->IsTaken(0));
}

TEST(ConnectionTable, ResetClearsTheRecordAndTheBusyFlagButNotTheGeneration) {
    auto table = std::make_unique<SmallTable>();
    ASSERT_TRUE(table->Take(3));
    table->SetPeerIp(3, "10.0.0.3");
    // The device loop raises the generation when a connection ends so that work posted earlier no
    // longer runs; a reset must not take the count back.
    table->Generation(3).fetch_add(1);
    table->DbBusy(3).store(1);
    table->At(3).flags[0].store(1);
    StoreSessionText(table->At(3).serials, "5310000000000003");
    table->Reset(3);
    EXPECT_TRUE(table->At(3) == StbConnection{});
    EXPECT_EQ(table->DbBusy(3).load(), 0);
    EXPECT_EQ(table->Generation(3).load(), 1u) << "work posted before stays dropped";
    EXPECT_TRUE(table->IsTaken(3)) << "the session frees its number itself";
    EXPECT_STREQ(table->PeerIp(3), "10.0.0.3") << "the peer address is the accept thread's";
}

// The start-up reset frees every number and forgets every peer; the records of free numbers are
// fresh already, since each session resets its record before it frees its number.
TEST(ConnectionTable, TheStartUpResetFreesEveryNumber) {
    auto table = std::make_unique<SmallTable>();
    // Entry 0 is refused as a number but still holds a peer text, so the reset has to empty it
    // too.
    table->SetPeerIp(0, "10.0.0.1");
    for (int n = 1; n <= 4; ++n) {
        table->Take(n);
        table->SetPeerIp(n, "10.0.0.1");
        table->DbBusy(n).store(1);
    }
    table->ResetAll();
    for (int n = 0; n <= 4; ++n) {
        EXPECT_FALSE(table->IsTaken(n)) << n;
        EXPECT_STREQ(table->PeerIp(n), "") << n;
        EXPECT_EQ(table->DbBusy(n).load(), 0) << n;
    }
    EXPECT_EQ(table->TakeLowestFree(4), 1);
}

TEST(ConnectionTable, PeerAddressesAreCutToADottedAddress) {
    auto table = std::make_unique<SmallTable>();
    table->SetPeerIp(1, "255.255.255.255.255");
    EXPECT_STREQ(table->PeerIp(1), "255.255.255.255");
    table->SetPeerIp(1, nullptr);
    EXPECT_STREQ(table->PeerIp(1), "");
}

// The 5,000,001 set-top-box records cost nothing until used: no constructor runs for them (the
// record is trivially constructible, see stb_connection.h) and a fresh one is zero bytes.
TEST(ConnectionTable, ASetTopBoxRecordIsZeroWhenFresh) {
    unsigned char bytes[sizeof(StbConnection)];
    // The non-zero fill exposes any byte that construction leaves alone; the parentheses in
    // StbConnection() ask for value-initialization, which does the zeroing.
    std::memset(bytes, 0xA5, sizeof bytes);
    auto* fresh = new (bytes) StbConnection();
    for (unsigned char byte : bytes) EXPECT_EQ(byte, 0);
    EXPECT_EQ(fresh->flags[0].load(), 0);
    static_assert(std::is_trivially_default_constructible_v<platform::AtomicCell<std::uint32_t>>);
}

}  // namespace
