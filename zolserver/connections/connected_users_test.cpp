/*
 * Walks one account through registration, a refused second login and removal, checking that names
 * match in any ASCII case and that removal follows the connection number.
 */
#include "connections/connected_users.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectedUsers, ARefusedDuplicateLoginCannotRemoveTheHolder) {
    AddConnectedUser(u"Wang", 3);
    EXPECT_EQ(IsUserOnOtherConnection(u"WANG", 4), 1);
    EXPECT_EQ(IsUserOnOtherConnection(u"wang", 3), 0);
    EXPECT_EQ(IsUserOnOtherConnection(u"li", 4), 0);
    // Connection 4 was refused, and its end removes what it registered: nothing.
    RemoveConnectedUser(u"wang", 4);
    EXPECT_EQ(IsUserOnOtherConnection(u"wang", 4), 1);
    // A second entry for connection 3, so the removal below has two to drop.
    AddConnectedUser(u"wang", 3);
    RemoveConnectedUser(u"wang", 3);
    EXPECT_EQ(IsUserOnOtherConnection(u"wang", 4), 0) << "every entry of the ended connection goes";
}

}  // namespace
