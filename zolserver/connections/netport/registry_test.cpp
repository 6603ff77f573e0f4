/*
 * Checks the handing out of numbers and the client lists on the process-wide tables themselves.
 * The fixture runs InitServerParameters before and after each test, so numbers start at 1 again
 * and no name or client is left for the next test.
 */
#include "connections/netport/registry.h"

#include <gtest/gtest.h>

#include "connections/connection_tables.h"

namespace {

class NetportRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { InitServerParameters(); }
    void TearDown() override { InitServerParameters(); }
};

TEST_F(NetportRegistryTest, NumbersFollowTheIdentityWhateverTheCaseOfItsLetters) {
    EXPECT_EQ(AssignDeviceSlot(u"10.0.0.1"), 1);
    EXPECT_EQ(AssignDeviceSlot(u"10.0.0.2"), 2);
    EXPECT_EQ(AssignDeviceSlot(u"host-A"), 3);
    EXPECT_EQ(AssignDeviceSlot(u"HOST-a"), 3);
    ClearDeviceSlotName(1);
    EXPECT_EQ(AssignDeviceSlot(u"10.0.0.9"), 1) << "a freed number is the lowest free one again";
}

TEST_F(NetportRegistryTest, PreferredNumberIsTakenOnlyWhenFreeAndTheIdentityIsNew) {
    const struct {
        const char* name;
        int preferred;
        int expected;
    } cases[] = {
        {"free preferred number", 7, 7},
        {"taken preferred number gives the lowest free", 3, 1},
        {"number 1000 cannot be mounted: lowest free", 1000, 1},
        {"outside the table: lowest free", 5000, 1},
    };
    for (const auto& c : cases) {
        InitServerParameters();
        AssignDeviceSlot(u"owner-of-3a");
        AssignDeviceSlot(u"owner-of-3b");
        AssignDeviceSlot(u"owner-of-3");
        // The three names took 1, 2 and 3; clearing two leaves only 3 taken. So a preferred 3
        // falls back to 1, while 7 is free.
        ClearDeviceSlotName(1);
        ClearDeviceSlotName(2);
        EXPECT_EQ(AssignDeviceSlotPreferred(u"192.168.1.5", c.preferred), c.expected) << c.name;
    }
    InitServerParameters();
    ASSERT_EQ(AssignDeviceSlot(u"192.168.1.3"), 1);
    EXPECT_EQ(AssignDeviceSlotPreferred(u"192.168.1.3", 7), 1) << "a registered identity keeps its number";
}

TEST_F(NetportRegistryTest, OnlyMountableNumbersAreHandedOutAndAFullRegistryGivesZero) {
    for (int n = 1; n <= kMountableNetportCount; ++n) {
        // The second character runs from 0x4E01 to 0x51E7, outside A-Z, so no two identities are
        // equal when case is ignored.
        ASSERT_EQ(AssignDeviceSlot(u"d" + std::u16string(1, static_cast<char16_t>(0x4E00 + n))), n);
    }
    EXPECT_EQ(AssignDeviceSlot(u"one-more"), 0);
    EXPECT_EQ(AssignDeviceSlotPreferred(u"one-more", 1000), 0);
    EXPECT_EQ(GetDeviceSlotName(1000), u"")
        << "nothing is left registered under a number that is never mounted";
}

TEST_F(NetportRegistryTest, ClientListsKeepOneEntryPerClient) {
    AddNetportClient(2, 5);
    AddNetportClient(2, 5);
    EXPECT_EQ(GetNetportClientCount(2), 1);
    EXPECT_FALSE(RemoveNetportClient(2, 6));
    EXPECT_TRUE(RemoveNetportClient(2, 5));
    EXPECT_EQ(GetNetportClientCount(2), 0);
    EXPECT_TRUE(RemoveNetportClient(2, 6)) << "an empty list";

    AddNetportClient(4, 9);
    // The lists accept 1000 although it is never handed out; as the last entry it also shows that
    // the searches reach the end of the table.
    AddNetportClient(1000, 9);
    EXPECT_EQ(FindNetportOfClient(9), 4);
    RemoveClientFromNetports(9);
    EXPECT_EQ(FindNetportOfClient(9), 1000) << "only the lowest list loses it";
    EXPECT_EQ(FindNetportOfClient(77), -1);
}

TEST_F(NetportRegistryTest, DisconnectingClientsFreesTheNumberButNotTheClientsOwnNumbers) {
    ASSERT_EQ(AssignDeviceSlot(u"10.1.1.1"), 1);
    AddNetportClient(1, 3);
    // No session runs behind client 3 here, so only DisconnectNetportClients could free its
    // number.
    g_webClientConnections.Take(3);
    DisconnectNetportClients(1);
    EXPECT_EQ(GetNetportClientCount(1), 0);
    EXPECT_EQ(GetDeviceSlotName(1), u"");
    EXPECT_TRUE(g_webClientConnections.IsTaken(3))
        << "the client's session frees its number when it has ended";
    // Number 2 has neither owner nor clients: disconnecting it changes nothing, and the next
    // identity gets the freed 1.
    DisconnectNetportClients(2);
    EXPECT_EQ(AssignDeviceSlot(u"10.1.1.2"), 1);
}

}  // namespace
