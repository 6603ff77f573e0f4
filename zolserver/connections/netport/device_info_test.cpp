/*
 * Checks the accessors against the global connection table, using entry 5 for the lists and entry
 * 9 for the texts and the database id. The table outlives a single test, so InitServerParameters
 * is what empties the records: before the lists are filled, and again at the end to show that
 * texts and id are gone.
 */
#include "connections/netport/device_info.h"

#include <gtest/gtest.h>

#include "connections/connection_tables.h"
#include "connections/netport/registry.h"

namespace {

TEST(NetportDeviceInfo, ListsAppendAndEmptyAndOutOfRangeGivesEmpty) {
    InitServerParameters();
    for (const char16_t* id : {u"1", u"2", u"3"}) AppendNetportCategoryId(5, id);
    AppendNetportCategoryName(5, u"a");
    AppendNetportFunctionName(5, u"first");
    AppendNetportFunctionName(5, u"second");
    EXPECT_EQ(GetNetportCategoryCount(5), 3);
    EXPECT_EQ(GetNetportCategoryId(5, 2), u"3");
    EXPECT_EQ(GetNetportCategoryId(5, 3), u"");
    EXPECT_EQ(GetNetportCategoryName(5, -1), u"");
    EXPECT_EQ(GetNetportFunctionName(5), u"first");
    AppendNetportCategoryId(5, u"");
    EXPECT_EQ(GetNetportCategoryCount(5), 0);
    // 2000 lies beyond the last entry, so no record is reached.
    EXPECT_EQ(GetNetportCategoryId(2000, 0), u"");
}

TEST(NetportDeviceInfo, TextsAreCutToTheirFieldsWithoutSplittingACharacter) {
    const struct {
        void (*set)(int, const std::u16string&);
        std::u16string (*get)(int);
        std::u16string given;
        std::u16string stored;
    } cases[] = {
        {SetNetportSerial, GetNetportSerial, u"ABCDEFGHIJKLMNOPQRSTUVWXY", u"ABCDEFGHIJKLMNOPQRS"},
        {SetNetportDisplayName, GetNetportDisplayName, std::u16string(49, u'n'), std::u16string(49, u'n')},
        {SetNetportDisplayName, GetNetportDisplayName, std::u16string(60, u'n'), std::u16string(49, u'n')},
        // 18 bytes, then a two-byte character that does not fit the 19 bytes.
        {SetNetportIp, GetNetportIp, std::u16string(18, u'1') + u"中", std::u16string(18, u'1')},
        {SetNetportVersion, GetNetportVersion, u"版本1.0", u"版本1.0"},
    };
    // The rows share entry 9, and each set replaces the field's earlier text: both display name
    // rows end at 49 characters, one fitting exactly and one cut from 60.
    for (const auto& c : cases) {
        c.set(9, c.given);
        EXPECT_EQ(c.get(9), c.stored);
    }
    SetNetportSerial(9, u"");
    // Reads the raw bytes, since the getter stops at the first zero and would not show leftovers
    // behind it.
    for (char byte : g_netDeviceConnections.At(9).netportDeviceInfo.serial) EXPECT_EQ(byte, 0);
    SetNetportDbId(9, 12);
    InitServerParameters();
    EXPECT_EQ(GetNetportDbId(9), 0);
    EXPECT_EQ(GetNetportVersion(9), u"");
    EXPECT_EQ(GetNetportDisplayName(9), u"");
}

}  // namespace
