/*
 * Checks the lookup on an empty, a filled and a cleared map, including that an empty name gives 0
 * although an entry with an empty name exists.
 */
#include "dataservice/channel_id_map.h"

#include <gtest/gtest.h>

namespace {

constexpr int kConnection = 11;

TEST(ChannelIdMap, FindsTheFirstWholeNameIgnoringCase) {
    ClearChannelIdMap(kConnection);
    EXPECT_EQ(FindChannelIdMapping(kConnection, u"Z1"), 0u) << "empty map";
    AddChannelIdMapping(kConnection, 5, u"");
    AddChannelIdMapping(kConnection, 7, u"Ch1");
    AddChannelIdMapping(kConnection, 8, u"CH1");
    AddChannelIdMapping(kConnection, 9, u"频道 2");
    struct Case {
        std::u16string name;
        // A trailing or a lacking blank makes another name: only A-Z case is ignored.
        std::uint32_t id;
    } cases[] = {{u"", 0}, {u"ch1", 7}, {u"CH1", 7}, {u"Ch1 ", 0}, {u"频道 2", 9}, {u"频道2", 0}};
    for (const Case& c : cases) EXPECT_EQ(FindChannelIdMapping(kConnection, c.name), c.id);
    ClearChannelIdMap(kConnection);
    EXPECT_EQ(FindChannelIdMapping(kConnection, u"Ch1"), 0u);
}

}  // namespace
