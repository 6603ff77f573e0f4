/*
 * Tests the in-memory catalogue of expected column lists; no database connection is opened here.
 * Each test first fills the catalogue through InitSchemaCatalogue and then reads it back through
 * Entries, Find or Columns. The catalogue is one object shared by the tests, so filling it again
 * must leave it unchanged. A hand-written table of sizes and end columns covers each entry, while
 * the other tests look inside the lists for repeated names, gaps in numbered series and exact
 * spelling.
 */
#include "core/schema_catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Widens each char to one UTF-16 unit, which gives the right text for ASCII only: a multi-byte
// UTF-8 character would become several wrong units. The catalogue keeps its names as u16string, so
// expected names pass through here before they are compared.
std::u16string U(const char* ascii) {
    return std::u16string(ascii, ascii + std::char_traits<char>::length(ascii));
}

// The column counts and end columns of every table, as the service's data model lists them.
struct TableShape {
    const char* database;
    const char* table;
    // Counts every column, the numbered ones included: histdata_310_spec has 6 leading columns and
    // data1 to data673, so 679.
    std::size_t count;
    const char* first;
    const char* last;
};

// The order of the rows is free, because each is looked up by database and table. A table added to
// the catalogue needs a row here, or the size comparison in the next test fails.
const TableShape kShapes[] = {
    {"kt090", "user", 13, "id", "szRemark"},
    {"kt090", "card_type", 6, "Id", "level"},
    {"kt090", "client_setup", 5, "Id", "config"},
    {"kt090", "c_cmts_hist_span", 2, "cspan_time", "calarm_time"},
    {"zol", "address", 7, "id", "logicLevel"},
    {"zol", "dev_list", 10, "id", "extern_id"},
    {"zol", "dev_extern", 53, "id", "value50"},
    {"zol", "firmware", 5, "id", "file_id"},
    {"zol", "channel_data", 53, "id", "value50"},
    {"zol", "workorder", 5, "id", "status"},
    {"zol", "wrk_user_status", 4, "id", "status"},
    {"zol", "wrk_prj_relate", 3, "id", "prj_id"},
    {"zol", "autotest", 10, "id", "data_id"},
    {"zol", "autotest_type", 3, "id", "type_id"},
    {"zol", "autotest_data", 53, "id", "value50"},
    {"zol", "autotest_item_chan", 19, "id", "fmdm"},
    {"zol", "autotest_item_spec", 3, "id", "spec_param"},
    {"zol", "history", 6, "id", "dev_id"},
    {"zol", "history_data", 53, "id", "value50"},
    {"zol", "histdata_310_chscan", 7, "id", "audio_level"},
    {"zol", "histdata_310_chscan_rst", 7, "id", "qlty"},
    {"zol", "histdata_310_chtest_a", 38, "id", "qlty"},
    {"zol", "histdata_310_chtest_d", 32, "id", "qlty"},
    {"zol", "histdata_310_cons", 5, "id", "point_y"},
    {"zol", "histdata_310_head", 10, "id", "tp_compensation"},
    {"zol", "histdata_310_spec", 679, "id", "data673"},
    {"zol", "histdata_310_tilt", 6, "id", "qlty"},
    {"zol", "histdata_310_tilt_rst", 5, "id", "qlty"},
    {"zol", "histdata_310_cm_info", 15, "id", "level_correction"},
    {"zol", "histdata_310_cm_down", 13, "id", "post_ber"},
    {"zol", "histdata_310_cm_up", 8, "id", "bw"},
    {"zol", "histdata_310_cm_conf", 4, "id", "config_file"},
    {"zol", "histdata_310_equ", 6, "id", "attenuation"},
    {"zol", "histdata_310_frgd", 6, "id", "gp_dly"},
    {"zol", "gishistory", 21, "id", "dev_id"},
    {"zol", "gishistdata_310_chtest_d", 39, "id", "qlty"},
    {"zol", "open_upload", 11, "token", "dev_id"},
    {"site", "autotest", 7, "id", "test_times"},
    {"site", "autotest_item", 4, "id", "type"},
    {"site", "autotest_item_pm", 11, "id", "averageTimes"},
    {"site", "autotest_item_site", 20, "id", "calEnable"},
    {"site", "histdata_head", 7, "id", "ver_file"},
    {"site", "histdata_pm", 4, "id", "value"},
    {"site", "histdata_site", 5, "id", "isFail"},
    {"site", "histdata_site_common", 4, "id", "if_correct"},
    {"site", "histdata_site_faildata", 4, "id", "posVal"},
    {"site", "histdata_site_wave", 2068, "id", "data2065"},
    {"site", "history", 6, "id", "dev_id"},
    {"site", "open_upload", 11, "token", "dev_id"},
    {"site", "limits", 5, "id", "nValue"},
    {"site", "limit_meas", 8, "id", "nEndAmplitude"},
    {"site", "workorder", 5, "id", "status"},
    {"site", "wrk_prj_relate", 3, "id", "prj_id"},
    {"site", "wrk_user_status", 4, "id", "status"},
    {"stb", "alarm_stb", 2, "stb_sn", "update_time"},
    {"stb", "alarm_stb_chan", 9, "id", "evm"},
};

TEST(SchemaCatalogue, HoldsEveryTableWithItsColumnCountAndEnds) {
    ASSERT_TRUE(InitSchemaCatalogue());
    // With equal sizes and each distinct row found below, the catalogue can hold no table that is
    // absent from kShapes.
    ASSERT_EQ(SchemaCatalogue.Entries().size(), std::size(kShapes));
    for (const TableShape& s : kShapes) {
        const SchemaTableEntry* e = SchemaCatalogue.Find(s.database, s.table);
        // Has to stop the test, since the pointer is dereferenced on the next line.
        ASSERT_NE(e, nullptr) << s.database << "." << s.table;
        // Stops on a wrong count, so front() and back() are not called on an empty list.
        ASSERT_EQ(e->columns.size(), s.count) << s.database << "." << s.table;
        EXPECT_EQ(e->columns.front(), U(s.first)) << s.database << "." << s.table;
        EXPECT_EQ(e->columns.back(), U(s.last)) << s.database << "." << s.table;
    }
}

TEST(SchemaCatalogue, NoListRepeatsAName) {
    ASSERT_TRUE(InitSchemaCatalogue());
    std::set<std::string> tables;
    for (const SchemaTableEntry& e : SchemaCatalogue.Entries()) {
        // The key includes the database, so zol.history and site.history do not count as a repeat.
        EXPECT_TRUE(tables.insert(e.database + "." + e.table).second) << e.database << "." << e.table;
        // A set drops repeats, so it is smaller than the list if a name occurs twice. Names that
        // differ only in letter case stay separate.
        const std::set<std::u16string> names(e.columns.begin(), e.columns.end());
        EXPECT_EQ(names.size(), e.columns.size()) << e.database << "." << e.table;
        for (const std::u16string& n : e.columns) EXPECT_FALSE(n.empty()) << e.database << "." << e.table;
    }
}

TEST(SchemaCatalogue, GeneratedSeriesCountUpWithoutGaps) {
    ASSERT_TRUE(InitSchemaCatalogue());
    const SchemaColumnList& wave = SchemaCatalogue.Columns("site", "histdata_site_wave");
    // Makes the highest index used below valid: 2 + 2065 = 2067 is the last of 2068 columns.
    ASSERT_EQ(wave.size(), 2068u);
    EXPECT_EQ(wave[2], U("iq"));
    // Three columns come before the series, with iq at index 2, so data1 is at 3 and data2065 at
    // 2067.
    for (std::size_t i = 1; i <= 2065; ++i) EXPECT_EQ(wave[2 + i], U(("data" + std::to_string(i)).c_str()));
    const SchemaColumnList& values = SchemaCatalogue.Columns("zol", "dev_extern");
    // The same offset applies here: value1 is at index 3 and value50 at 52, the last of 53.
    for (std::size_t i = 1; i <= 50; ++i) EXPECT_EQ(values[2 + i], U(("value" + std::to_string(i)).c_str()));
}

TEST(SchemaCatalogue, KeepsNamesExactlyAsTheTablesSpellThem) {
    ASSERT_TRUE(InitSchemaCatalogue());
    const struct {
        const char* database;
        const char* table;
        // Zero-based position in the list, so a name that is spelt right but stands in the wrong
        // place fails too.
        std::size_t index;
        const char* name;
    } kNames[] = {
        {"zol", "address", 4, "sortID"},
        {"zol", "histdata_310_chscan", 3, "level/power_status"},
        {"zol", "histdata_310_chtest_a", 10, "hum_50/60"},
        {"zol", "histdata_310_cm_down", 5, "primary"},
        {"zol", "gishistory", 14, "limit"},
        {"zol", "gishistdata_310_chtest_d", 27, "hum_50_60"},
        {"kt090", "client_setup", 3, "key"},
        {"site", "autotest_item_pm", 3, "freqCenter"},
        {"site", "autotest_item_site", 10, "simithDiv"},
    };
    for (const auto& n : kNames) {
        const SchemaColumnList& list = SchemaCatalogue.Columns(n.database, n.table);
        // Guards the unchecked operator[] below; an unknown table gives an empty list and stops
        // here.
        ASSERT_GT(list.size(), n.index) << n.table;
        EXPECT_EQ(list[n.index], U(n.name)) << n.table;
    }
}

TEST(SchemaCatalogue, SameTableNameInTwoDatabasesHasTwoLists) {
    ASSERT_TRUE(InitSchemaCatalogue());
    // A lookup by table name alone could not satisfy both lines, as the lists have 10 and 7
    // columns.
    EXPECT_EQ(SchemaCatalogue.Columns("zol", "autotest").size(), 10u);
    EXPECT_EQ(SchemaCatalogue.Columns("site", "autotest").size(), 7u);
}

TEST(SchemaCatalogue, UnknownTableHasAnEmptyListAndFillingTwiceDoesNotGrow) {
    ASSERT_TRUE(InitSchemaCatalogue());
    ASSERT_TRUE(InitSchemaCatalogue());
    // Still 56 after two fills; appending the entries again would give 112.
    EXPECT_EQ(SchemaCatalogue.Entries().size(), 56u);
    EXPECT_TRUE(SchemaCatalogue.Columns("ds_data", "c_cmts_hist_down_202405").empty());
    // dev_list exists under zol only, so asking for it under kt090 must not fall back to the other
    // database.
    EXPECT_TRUE(SchemaCatalogue.Columns("kt090", "dev_list").empty());
    // Find matches letter case exactly and reports a miss as null, where Columns gives an empty
    // list.
    EXPECT_EQ(SchemaCatalogue.Find("zol", "Dev_list"), nullptr);
}

}  // namespace
