// The shipped tables take what the service writes into them: each case is a statement of the form
// the service sends, run on a copy of the real table (same types, same engine), and read back.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "test_mariadb.h"
#include "test_names.h"

namespace {

using zoltest::QueryColumn;
using zoltest::ScratchDatabase;

// A count of zero or less gives an empty string. The length is counted in bytes: 85 copies of a
// three-byte character make 255.
std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// "'v','v',..." n times, and "`prefix1`,...,`prefixN`".
std::string Values(const std::string& value, int n) {
    std::string out;
    // The comma goes before each value but the first, so the list can be placed between other
    // values without a stray separator. The value is pasted in unescaped and must therefore
    // contain no quote.
    for (int i = 0; i < n; ++i) out += (i ? ",'" : "'") + value + "'";
    return out;
}
// Pairs with Values in one insert, and both need the same n, or the server rejects the statement
// because the column and value counts differ.
std::string Columns(const std::string& prefix, int n) {
    std::string out;
    // Starts at 1 as the table columns do: prefix "data" with n = 3 gives `data1`,`data2`,`data3`.
    for (int i = 1; i <= n; ++i) out += (i > 1 ? ",`" : "`") + prefix + std::to_string(i) + "`";
    return out;
}

// 255 bytes of UTF-8: the longest text the service puts into an ordinary column.
const std::string kLongText = Repeat("测", 85);

// One row of the test: the shipped table to copy, the statement to run on the copy, and a query
// whose single result shows what was stored.
struct StorageCase {
    // Also the source of the test's name, so two cases must not have texts that turn into the same
    // name; gtest refuses duplicate parameter names.
    const char* what;
    // Used only to find the table being copied. The statement and the check name the table without
    // a database, so they act on the copy and leave the shipped table alone.
    const char* database;
    const char* table;
    // Owned strings rather than literals, because the wide inserts are put together at run time.
    std::string statement;
    // A query on the copy and the first field it must give.
    std::string check;
    // Compared as text, so it has to be written the way the server prints the column: 3.500000 put
    // into `tilt` reads back as 3.5, while 105.300000 in `level/power` keeps its zeros.
    std::string expected;
};

// Lets gtest show the case by its description in failure messages, in place of a dump of the
// struct's bytes.
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.what; }

// Each check must yield exactly one row, so cases that insert several rows fold them with COUNT,
// MAX, MIN or GROUP_CONCAT, or pick one with WHERE. CONCAT gives NULL as soon as one argument is
// NULL, so columns expected to be NULL are wrapped in IFNULL and appear as the word null.
std::vector<StorageCase> Cases() {
    // The widest case inserts two rows of 2067 values each: `histsite_id`, `iq` and 2065 points,
    // with `id` left to the table. Its check reads "2/-12.25", two rows and the smaller of -12.25
    // and 0 in the last column, so the far end of the row was stored too. In the project flags
    // case "101" is three flags side by side; the middle 0 is `cldi`, which the insert leaves out,
    // so it comes from the column's default. The card_type insert has no column list and therefore
    // depends on the column order.
    return {
        {"new platform device row", "zol", "dev_list",
         "insert into "
         "dev_list(`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_ver_software`,`extern_id`) "
         "values(NULL,'1234567820100001','meter(2)','20100001','1','192.168.1.5','V1.0.3','12')",
         "SELECT CONCAT(`type`,'/',`status`,'/',`extern_id`) FROM dev_list", "20100001/1/12"},
        {"instrument row without optional columns", "zol", "dev_list",
         "insert into dev_list(`id`,`sz_sn`,`sz_remark`,`type`,`status`,`sz_ip`,`sz_mac`,`sz_ver_software`) "
         "values(NULL,'1234567800000002','仪表','0','1','','','')",
         "SELECT CONCAT(`sz_remark`,'/',IFNULL(`extern_id`,'null'),'/',IFNULL(`sz_ver_hardware`,'null')) "
         "FROM dev_list",
         "仪表/null/null"},
        {"attribute parent row with item only", "zol", "dev_extern",
         "insert into dev_extern(`id`,`item`) values(NULL,'5000')",
         "SELECT CONCAT(`item`,'/',IFNULL(`parentid`,'null'),'/',IFNULL(`value1`,'null')) FROM dev_extern",
         "5000/null/null"},
        {"a project value longer than 255 characters", "zol", "autotest_data",
         "insert into autotest_data(`item`,`value8`) values('100','" + std::string(300, '7') + "')",
         "SELECT LENGTH(`value8`) FROM autotest_data", "300"},
        {"KT150 history row with kind and record number only", "zol", "history",
         "insert into history(`test_datetime`,`autotest_id`,`dev_id`) values('2024-05-07 09:03:01','7','5')",
         "SELECT `test_datetime` FROM history WHERE `autotest_id`='7' and `dev_id`='5'",
         "2024-05-07 09:03:01"},
        // The service checks a date-time text only for its form; the upload must not be lost for it.
        {"history row whose clock text is out of range", "site", "history",
         "insert into history(`test_datetime`,`wrk_id`,`autotest_id`,`user`,`dev_id`) "
         "values('2024-13-99 99:99:99','17','9','张三','42')",
         "SELECT COUNT(*) FROM history WHERE `test_datetime`='2024-13-99 99:99:99' and `wrk_id`='17' and "
         "`autotest_id`='9' and `user`='张三' and `dev_id`='42'",
         "1"},
        {"CSV file head with NULL calibration time and full-length texts", "zol", "histdata_310_head",
         "insert into "
         "histdata_310_head(`hist_id`,`version`,`mac_type`,`sn`,`calibration_time`,`company`,`sync`,"
         "`level_unit`,`tp_compensation`) values('3','" +
             kLongText + "','KT310','SN1',NULL,'" + kLongText + "','On','dBμV','0.0')",
         "SELECT CONCAT(LENGTH(`version`),'/',`level_unit`) FROM histdata_310_head", "255/dBμV"},
        {"channel scan row with empty and less-than pairs", "zol", "histdata_310_chscan",
         "insert into "
         "histdata_310_chscan(`hist_id`,`chan_id`,`level/power_status`,`level/power`,`audio_level_status`,"
         "`audio_level`) values ('3','12','-1','20.0',NULL,NULL),('3','12','0','105.300000',NULL,NULL)",
         "SELECT GROUP_CONCAT(`level/power` ORDER BY `id`) FROM histdata_310_chscan", "20.0,105.300000"},
        {"channel scan result in dBμV", "zol", "histdata_310_chscan_rst",
         "insert into histdata_310_chscan_rst(`hist_id`,`item`,`result`,`unit`,`ch`,`qlty`) "
         "values ('3','Level','105.200000','dBμV','S21','PASS'),('3','Word',NULL,NULL,'S22',NULL)",
         "SELECT `unit` FROM histdata_310_chscan_rst WHERE `ch`='S21'", "dBμV"},
        {"analog channel row with every pair", "zol", "histdata_310_chtest_a",
         "insert into "
         "histdata_310_chtest_a(`hist_id`,`chan_id`,`level_status`,`level`,`hum_50/60_status`,`hum_50/60`,"
         "`fm_max_dev_status`,`fm_max_dev`,`qlty`) values('3','4','1','60.0','0','1.5','-1','75000','" +
             kLongText + "')",
         "SELECT `hum_50/60` FROM histdata_310_chtest_a", "1.5"},
        {"digital channel row with BER texts", "zol", "histdata_310_chtest_d",
         "insert into "
         "histdata_310_chtest_d(`hist_id`,`chan_id`,`interleaver`,`pre_ber_status`,`pre_ber`,`ber_time`,"
         "`ber_total_bits`) values('3','4','I=128,J=1','-1','1E-9','60','123456789012345678901234567890')",
         "SELECT `ber_total_bits` FROM histdata_310_chtest_d", "123456789012345678901234567890"},
        {"tilt result", "zol", "histdata_310_tilt_rst",
         "insert into histdata_310_tilt_rst(`hist_id`,`ch`,`tilt`,`qlty`) "
         "values('3','S21','3.500000','PASS')",
         "SELECT `tilt` FROM histdata_310_tilt_rst", "3.5"},
        {"spectrum trace of 673 points", "zol", "histdata_310_spec",
         "insert into histdata_310_spec(`hist_id`,`spec_param`,`ref_level`,`scale`,`dot_num`," +
             Columns("data", 673) + ") values ('3','2','208.800000',NULL,'673'," + Values("-45.300000", 673) +
             ")",
         "SELECT CONCAT(`dot_num`,'/',`data673`,'/',`ref_level`) FROM histdata_310_spec", "673/-45.3/208.8"},
        {"constellation points as texts", "zol", "histdata_310_cons",
         "insert into histdata_310_cons(`hist_id`,`chan_id`,`point_x`,`point_y`) values "
         "('3','4','-12','7'),('3','4',NULL,'8')",
         "SELECT COUNT(*) FROM histdata_310_cons", "2"},
        {"cable-modem configuration file of 999 bytes", "zol", "histdata_310_cm_conf",
         "insert into histdata_310_cm_conf(`hist_id`,`chan_id`,`config_file`) values ('3','4','" +
             std::string(999, 'c') + "')",
         "SELECT LENGTH(`config_file`) FROM histdata_310_cm_conf", "999"},
        {"cable-modem downstream with primary and BER pairs", "zol", "histdata_310_cm_down",
         "insert into histdata_310_cm_down(`hist_id`,`chan_id`,`freq`,`mode`,`primary`,`level`,`mer`,`sr`,"
         "`pre_ber_status`,`pre_ber`,`post_ber_status`,`post_ber`) "
         "values ('3','4','474.00','256QAM','Yes','153.800000','38.5','6.952','1','1E-9',NULL,NULL)",
         "SELECT `primary` FROM histdata_310_cm_down", "Yes"},
        {"GIS summary row", "zol", "gishistory",
         "insert into "
         "gishistory(`smid`,`code`,`address`,`version`,`machinetype`,`serialnum`,`calibrationtime`,"
         "`operatorname`,`operatorid`,`company`,`test_datetime`,`latitude`,`longitude`,`limit`,`limitfile`,`"
         "plan`,"
         "`project`,`levelunit`,`tpcompensation`,`dev_id`) "
         "values('9223372036854775807','C-1','北京','1.0','KT310',"
         "'SN','-1/-1/-1','op','7','Pelmora','2024-05-17 "
         "10:00:00','39.9042','116.4074','L','L.lmt','P','Pr','dBμV',"
         "'0.0000','42')",
         "SELECT CONCAT(`smid`,'/',`latitude`,'/',`limit`) FROM gishistory", "9223372036854775807/39.9042/L"},
        {"GIS digital channel row with frequencies in Hz", "zol", "gishistdata_310_chtest_d",
         "insert into "
         "gishistdata_310_chtest_d(`hist_id`,`channame`,`chanid`,`freq`,`bw`,`power_status`,`power`,"
         "`hum_50_60_status`,`hum_50_60`) values "
         "('5','S21','21','474250000','8000000','1','120.500000','0','1.2')",
         "SELECT `freq` FROM gishistdata_310_chtest_d", "474250000"},
        {"project flags read as their first byte", "zol", "autotest_item_chan",
         "insert into autotest_item_chan(`prj_id`,`chan_id`,`dgdp`,`fmdm`) values ('1','2',b'1',b'1')",
         "SELECT CONCAT(ASCII(`dgdp`),ASCII(`cldi`),ASCII(`fmdm`)) FROM autotest_item_chan", "101"},
        {"RX9 file head", "site", "histdata_head",
         "insert into histdata_head(`hist_id`,`model`,`ver_software`,`ver_dsp`,`ver_hardware`,`ver_file`) "
         "values('8','RX9','1.2','3.4','5.6','255')",
         "SELECT `ver_file` FROM histdata_head", "255"},
        {"RX9 sweep record without correction flag", "site", "histdata_site_common",
         "insert into histdata_site_common(`history_id`,`test_type`,`if_correct`) values('8','0',NULL)",
         "SELECT CONCAT(`test_type`,'/',IFNULL(`if_correct`,'null')) FROM histdata_site_common", "0/null"},
        {"RX9 fail entries at the ends of their ranges", "site", "histdata_site_faildata",
         "insert into histdata_site_faildata(`hist_site_id`,`pos`,`posVal`) values "
         "('8','65534','-2147483648'),"
         "('8','0','4294967294')",
         "SELECT MAX(`posVal`) FROM histdata_site_faildata", "4294967294"},
        {"two sweep rows of 2065 values", "site", "histdata_site_wave",
         "insert into histdata_site_wave(`histsite_id`,`iq`," + Columns("data", 2065) + ") values ('8','0'," +
             Values("-12.250000", 2065) + "),('8','1'," + Values("0.000000", 2065) + ")",
         "SELECT CONCAT(COUNT(*),'/',MIN(`data2065`)) FROM histdata_site_wave", "2/-12.25"},
        {"power-meter reading", "site", "histdata_pm",
         "insert into histdata_pm(`hist_id`,`mode`,`value`) values('8','1','-7.125000')",
         "SELECT `value` FROM histdata_pm", "-7.125"},
        {"set-top box alarm time", "stb", "alarm_stb",
         "insert into alarm_stb(`stb_sn`,`update_time`) values('00112233445566778899','2024-05-17 10:00:00')",
         "SELECT `update_time` FROM alarm_stb", "2024-05-17 10:00:00"},
        {"set-top box channel values at their limits", "stb", "alarm_stb_chan",
         "insert into "
         "alarm_stb_chan(`id`,`stb_sn`,`chan_no`,`dtv_power`,`mer`,`ber_prev`,`ber_post`,`snr`,`evm`) "
         "values(NULL,'00112233445566778899','-32768','255','0','255','0','255','0')",
         "SELECT CONCAT(`chan_no`,'/',`dtv_power`) FROM alarm_stb_chan", "-32768/255"},
        {"instrument category row without column list", "kt090", "card_type",
         "insert into card_type values('20100','KT310','0','kt310','GW640','3')",
         "SELECT CONCAT(`Id`,'/',`czDevType`,'/',`level`) FROM card_type WHERE `Id`='20100'",
         "20100/GW640/3"},
        {"device port setting", "kt090", "client_setup",
         "insert into client_setup(`class`,`field`,`key`,`config`) "
         "values('otdr','NETWORK','ZOL_PORT','6001')",
         "SELECT `config` FROM client_setup WHERE `class`='otdr' and `field`='NETWORK' and `key`='ZOL_PORT'",
         "6001"},
    };
}

// Holds no state of its own: each case builds its scratch database inside the test body, so rows
// from one case cannot reach the check of another.
class SchemaStorage : public ::testing::TestWithParam<StorageCase> {};

// The three steps depend on each other, so each is an ASSERT: without the copy the insert has no
// table, and without the insert the check would report a misleading value.
TEST_P(SchemaStorage, TableTakesWhatTheServiceWrites) {
    const StorageCase& c = GetParam();
    ScratchDatabase scratch;
    ASSERT_TRUE(scratch.ok());
    std::string error;
    // CREATE TABLE ... LIKE takes over column types, defaults and indexes but no rows, so the copy
    // starts empty and a COUNT(*) sees only what the case inserted. The copy keeps the original
    // table name because the statement refers to it.
    ASSERT_TRUE(scratch.Run(
        std::string("CREATE TABLE `") + c.table + "` LIKE `" + c.database + "`.`" + c.table + "`", &error))
        << error;
    // The server's own error text is printed on failure, which tells an unknown column from a
    // value that does not fit.
    ASSERT_TRUE(scratch.Run(c.statement, &error)) << error;
    // Reads over the scratch database's own connection, where the bare table name means the copy.
    const std::vector<std::string> got = QueryColumn(scratch.conn(), c.check);
    // Stops before front() when nothing came back, for instance when a WHERE clause does not find
    // the inserted text again.
    ASSERT_EQ(got.size(), 1u) << c.check;
    // An exact comparison, so a value that was shortened, rounded or changed in its character set
    // on the way in shows up here.
    EXPECT_EQ(got.front(), c.expected);
}

// ValuesIn copies the cases out of the temporary vector, so the references from GetParam do not
// depend on it.
INSTANTIATE_TEST_SUITE_P(Statements, SchemaStorage, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<StorageCase>& info) {
                             // The descriptions contain spaces and other characters that gtest
                             // does not accept in a parameter name, so they are converted first.
                             return zoltest::TestNameFromText(info.param.what);
                         });

// The counterpart of the cases above: a text too long for its column must make the whole insert
// fail. MariaDB does this in strict SQL mode; otherwise it cuts the text, gives a warning and
// reports success, and the loss would go unnoticed.
TEST(SchemaStorage, TextsThatDoNotFitAreRefusedNotCut) {
    ScratchDatabase scratch;
    ASSERT_TRUE(scratch.ok());
    ASSERT_TRUE(scratch.Run("CREATE TABLE `dev_list` LIKE `zol`.`dev_list`"));
    // An EXPECT, so that the row count below is still checked if the insert is accepted by
    // mistake.
    EXPECT_FALSE(scratch.Run("insert into dev_list(`sz_sn`) values('" + std::string(65, '9') + "')"));
    // COUNT(*) returns one row even for an empty table, so the result is a vector holding "0" and
    // not an empty vector.
    EXPECT_EQ(QueryColumn(scratch.conn(), "SELECT COUNT(*) FROM dev_list"), std::vector<std::string>{"0"});
}

}  // namespace
