/*
 * Holds the table layouts the service is built for and compares them with what the database server
 * reports. InitSchemaCatalogue expands the compact definitions in kTables into one list of column
 * names per table and puts them into the global SchemaCatalogue, which callers then query by
 * database and table. The check takes such a list, has the server describe the table through a
 * select without rows, and compares names position by position. A failed statement is sorted into
 * a connection failure or a mismatch, and the connection is then re-established before the outcome
 * is returned.
 */
#include "core/schema_catalogue.h"

#include <utility>

#include "core/database.h"
#include "core/db_connections.h"
#include "core/sql_text.h"
#include "platform/codepage.h"

namespace {

// One table of the catalogue: its fixed leading columns (comma-separated) and, for the wide
// tables, a numbered series that follows them (prefix1 .. prefixN).
struct TableDefinition {
    const char* database;
    const char* table;
    // Split at each comma and nowhere else: a blank after a comma would become part of the name,
    // while a name such as level/power stays whole.
    const char* columns;
    // Null for a table without a series; it must be set whenever `seriesCount` is above zero,
    // because the number is appended to it.
    const char* seriesPrefix;
    int seriesCount;
};

// The order of the columns within an entry is part of the check, so a column added to a table has
// to be added here at the same position. The database belongs to the key: zol and site both have
// an `autotest`, but only the one in zol lists chan_id, limit_id and data_id. The series always
// comes after the fixed columns, so a table with a column behind its series cannot be described
// this way.
constexpr TableDefinition kTables[] = {
    {"kt090", "user",
     "id,pwd,grade,szMobilePhone,szEMailAddress,real_name,szValue,nEnable,nStatus,nLoginRand,"
     "nFailCount,tmFirstFail,szRemark",
     nullptr, 0},
    {"kt090", "card_type", "Id,name,nPortNum,czFunction,czDevType,level", nullptr, 0},
    {"kt090", "client_setup", "Id,class,field,key,config", nullptr, 0},
    {"kt090", "c_cmts_hist_span", "cspan_time,calarm_time", nullptr, 0},

    {"zol", "address", "id,parentid,type,name,sortID,status,logicLevel", nullptr, 0},
    {"zol", "dev_list",
     "id,sz_sn,sz_remark,type,status,sz_ip,sz_mac,sz_ver_software,sz_ver_hardware,extern_id", nullptr, 0},
    {"zol", "dev_extern", "id,parentid,item", "value", 50},
    {"zol", "firmware", "id,type,version,path,file_id", nullptr, 0},
    {"zol", "channel_data", "id,parentid,item", "value", 50},
    {"zol", "workorder", "id,name,createtime,manager,status", nullptr, 0},
    {"zol", "wrk_user_status", "id,wrk_id,user,status", nullptr, 0},
    {"zol", "wrk_prj_relate", "id,wrk_id,prj_id", nullptr, 0},
    {"zol", "autotest", "id,name,createtime,manager,status,addr_id,chan_id,limit_id,test_times,data_id",
     nullptr, 0},
    {"zol", "autotest_type", "id,autotest_id,type_id", nullptr, 0},
    {"zol", "autotest_data", "id,parentid,item", "value", 50},
    {"zol", "autotest_item_chan",
     "id,prj_id,chan_id,dgdp,cldi,ctbcso,cnr,dom,hum,scan,tilt,meas,cons,ber,equ,evs,cm,icr,fmdm", nullptr,
     0},
    {"zol", "autotest_item_spec", "id,prj_id,spec_param", nullptr, 0},
    {"zol", "history", "id,test_datetime,wrk_id,autotest_id,user,dev_id", nullptr, 0},
    {"zol", "history_data", "id,parentid,item", "value", 50},
    {"zol", "histdata_310_chscan",
     "id,hist_id,chan_id,level/power_status,level/power,audio_level_status,audio_level", nullptr, 0},
    {"zol", "histdata_310_chscan_rst", "id,hist_id,item,result,unit,ch,qlty", nullptr, 0},
    {"zol", "histdata_310_chtest_a",
     "id,hist_id,chan_id,level_status,level,audio_level_status,audio_level,hum_lpf_status,hum_lpf,"
     "hum_50/60_status,hum_50/60,hum_100/120_status,hum_100/120,hum_150/180_status,hum_150/180,"
     "hum_200/240_status,hum_200/240,dom_status,dom,cnr_status,cnr,ctb_status,ctb,cso_status,cso,"
     "dp_status,dp,dg_status,dg,cldi_status,cldi,icr_status,icr,fm_dev_status,fm_dev,"
     "fm_max_dev_status,fm_max_dev,qlty",
     nullptr, 0},
    {"zol", "histdata_310_chtest_d",
     "id,hist_id,chan_id,interleaver,power_status,power,lock_status,snr_status,snr,evm_status,evm,"
     "mer_status,mer,pre_ber_status,pre_ber,post_ber_status,post_ber,hum_lpf_status,hum_lpf,"
     "hum_50/60_status,hum_50/60,hum_100/120_status,hum_100/120,hum_150/180_status,hum_150/180,"
     "hum_200/240_status,hum_200/240,ber_time,ber_total_bits,ber_uncorr_bits,ber_corr_bits,qlty",
     nullptr, 0},
    {"zol", "histdata_310_cons", "id,hist_id,chan_id,point_x,point_y", nullptr, 0},
    {"zol", "histdata_310_head",
     "id,hist_id,version,mac_type,sn,calibration_time,company,sync,level_unit,tp_compensation", nullptr, 0},
    {"zol", "histdata_310_spec", "id,hist_id,spec_param,ref_level,scale,dot_num", "data", 673},
    {"zol", "histdata_310_tilt", "id,hist_id,chan_id,level/power_status,level/power,qlty", nullptr, 0},
    {"zol", "histdata_310_tilt_rst", "id,hist_id,ch,tilt,qlty", nullptr, 0},
    {"zol", "histdata_310_cm_info",
     "id,hist_id,chan_id,cm_state,type,cm_standard,cm_version,cm_mac,cm_ip,ip_addr,net_mask,gateway,"
     "dns,tftp_ip,level_correction",
     nullptr, 0},
    {"zol", "histdata_310_cm_down",
     "id,hist_id,chan_id,freq,mode,primary,level,mer,sr,pre_ber_status,pre_ber,post_ber_status,post_ber",
     nullptr, 0},
    {"zol", "histdata_310_cm_up", "id,hist_id,chan_id,channel_id,freq,mode,level,bw", nullptr, 0},
    {"zol", "histdata_310_cm_conf", "id,hist_id,chan_id,config_file", nullptr, 0},
    {"zol", "histdata_310_equ", "id,hist_id,chan_id,delay,distance,attenuation", nullptr, 0},
    {"zol", "histdata_310_frgd", "id,hist_id,chan_id,freq,freq_resp,gp_dly", nullptr, 0},
    {"zol", "gishistory",
     "id,smid,code,address,version,machinetype,serialnum,calibrationtime,operatorname,operatorid,"
     "company,test_datetime,latitude,longitude,limit,limitfile,plan,project,levelunit,tpcompensation,"
     "dev_id",
     nullptr, 0},
    {"zol", "gishistdata_310_chtest_d",
     "id,hist_id,channame,chanid,type,freq,bw,std,szmode,sr,interleaver,power_status,power,"
     "lock_status,snr_status,snr,evm_status,evm,mer_status,mer,pre_ber_status,pre_ber,"
     "post_ber_status,post_ber,hum_lpf_status,hum_lpf,hum_50_60_status,hum_50_60,hum_100_120_status,"
     "hum_100_120,hum_150_180_status,hum_150_180,hum_200_240_status,hum_200_240,ber_time,"
     "ber_total_bits,ber_uncorr_bits,ber_corr_bits,qlty",
     nullptr, 0},
    // The uploads being stored; the service makes the table where it is missing.
    {"zol", "open_upload",
     "token,kind,run,conn_id,floor_id,hist_id,test_datetime,wrk_id,autotest_id,user,dev_id", nullptr, 0},

    {"site", "autotest", "id,name,createtime,manager,status,addr_id,test_times", nullptr, 0},
    {"site", "autotest_item", "id,prj_id,status,type", nullptr, 0},
    {"site", "autotest_item_pm",
     "id,item_id,mode,freqCenter,ampMax,ampMin,refOffset,ampUnit,maxHoldEnable,averageEnable,averageTimes",
     nullptr, 0},
    {"site", "autotest_item_site",
     "id,item_id,ch,point,mode,format,freqStart,freqStop,scaleTop,scaleBottom,simithDiv,rbw,dtfEnable,"
     "distUnit,distStart,distStop,cableName,cableLoss,vFactor,calEnable",
     nullptr, 0},
    {"site", "histdata_head", "id,hist_id,model,ver_software,ver_dsp,ver_hardware,ver_file", nullptr, 0},
    {"site", "histdata_pm", "id,hist_id,mode,value", nullptr, 0},
    {"site", "histdata_site", "id,hist_id,format,avgCableLoss,isFail", nullptr, 0},
    {"site", "histdata_site_common", "id,history_id,test_type,if_correct", nullptr, 0},
    {"site", "histdata_site_faildata", "id,hist_site_id,pos,posVal", nullptr, 0},
    {"site", "histdata_site_wave", "id,histsite_id,iq", "data", 2065},
    {"site", "history", "id,test_datetime,wrk_id,autotest_id,user,dev_id", nullptr, 0},
    {"site", "open_upload",
     "token,kind,run,conn_id,floor_id,hist_id,test_datetime,wrk_id,autotest_id,user,dev_id", nullptr, 0},
    {"site", "limits", "id,item_id,nEnable,nType,nValue", nullptr, 0},
    {"site", "limit_meas",
     "id,lmt_id,bEnable,nType,dBeginStimulus,dEndStimulus,nBeginAmplitude,nEndAmplitude", nullptr, 0},
    {"site", "workorder", "id,name,createtime,manager,status", nullptr, 0},
    {"site", "wrk_prj_relate", "id,wrk_id,prj_id", nullptr, 0},
    {"site", "wrk_user_status", "id,wrk_id,user,status", nullptr, 0},

    {"stb", "alarm_stb", "stb_sn,update_time", nullptr, 0},
    {"stb", "alarm_stb_chan", "id,stb_sn,chan_no,dtv_power,mer,ber_prev,ber_post,snr,evm", nullptr, 0},
};

// The names are plain ASCII, so widening byte by byte is their UTF-16 form.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Turns a definition into the full list in column order. For zol.dev_extern, "id,parentid,item"
// with the prefix "value" and a count of 50 gives id, parentid, item, value1 to value50, 53 names
// in all.
SchemaColumnList ExpandColumns(const TableDefinition& def) {
    SchemaColumnList columns;
    std::string_view rest = def.columns;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // At the last name `comma` is npos, and substr(0, npos) takes all that is left.
        columns.push_back(Widen(rest.substr(0, comma)));
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
        // rest again and the loop would never end.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // Numbering starts at 1, and a count of 0 skips the loop, so a null prefix is never used.
    for (int i = 1; i <= def.seriesCount; ++i) columns.push_back(Widen(def.seriesPrefix + std::to_string(i)));
    return columns;
}

// Hands back the outcome it was given whatever becomes of the reconnect, so the caller learns why
// its statement failed and not how the repair went.
TableCheck FailAndReestablish(CDatabase& connection, const char* database, TableCheck outcome) {
    ReconnectDatabase(connection, database);
    return outcome;
}

// Why the check's statement failed: a client error (2000 and up: no handle, a connection that could
// not be made or was lost, a server that did not answer in time) means the table was never read;
// a server error (an unknown database or table) is the table that is not as expected.
TableCheck FailureOf(const CDatabase& connection) {
    // For example, 1146 (no such table) gives kMismatch, and 2013 (connection lost during a query)
    // gives kConnectionFailed.
    return connection.LastError() >= 2000 ? TableCheck::kConnectionFailed : TableCheck::kMismatch;
}

}  // namespace

// Does not look for an existing entry: of two entries with the same names, Find would return the
// one added first.
void CSchemaCatalogue::Add(std::string database, std::string table, SchemaColumnList columns) {
    entries_.push_back({std::move(database), std::move(table), std::move(columns)});
}

// A linear search with exact, case-sensitive comparison of both names. The pointer leads into the
// vector, so a later Add or Clear can leave it dangling; callers rely on the catalogue staying
// unchanged after start-up.
const SchemaTableEntry* CSchemaCatalogue::Find(std::string_view database, std::string_view table) const {
    for (const SchemaTableEntry& e : entries_) {
        if (e.table == table && e.database == database) return &e;
    }
    return nullptr;
}

const SchemaColumnList& CSchemaCatalogue::Columns(std::string_view database, std::string_view table) const {
    // Static, so that the returned reference stays valid after the call. An empty list passes for
    // no table, because a result without columns counts as a failed statement and any other count
    // differs from 0.
    static const SchemaColumnList kNone;
    const SchemaTableEntry* e = Find(database, table);
    return e ? e->columns : kNone;
}

bool InitSchemaCatalogue() {
    // Without this a second call would append every table again and double the entries.
    SchemaCatalogue.Clear();
    for (const TableDefinition& def : kTables)
        SchemaCatalogue.Add(def.database, def.table, ExpandColumns(def));
    return true;
}

// For callers that only need yes or no: a lost connection and a wrong layout both come back as
// false.
bool CheckTableSchema(const char* table, CDatabase& connection, const char* database,
                      const SchemaColumnList& expected) {
    return CheckTableSchemaOutcome(table, connection, database, expected) == TableCheck::kPassed;
}

// Cheap refusals come first (null names, names that cannot be quoted), and a table already passed
// in this transaction is answered without a statement. Only a failed statement leads to a
// reconnect; a layout that differs returns with the connection as it was.
TableCheck CheckTableSchemaOutcome(const char* table, CDatabase& connection, const char* database,
                                   const SchemaColumnList& expected) {
    if (table == nullptr || database == nullptr) return TableCheck::kMismatch;
    // The lookup takes the table name alone, and a hit returns without comparing `expected`.
    if (connection.CheckedInTransaction(table)) return TableCheck::kPassed;
    std::string quotedDatabase;
    std::string quotedTable;
    // Table and database names go into the statement as identifiers, so a name that cannot be
    // quoted is a mismatch and no statement is sent.
    if (!QuoteSqlIdentifier(database, quotedDatabase) || !QuoteSqlIdentifier(table, quotedTable))
        return TableCheck::kMismatch;

    // The server expands `*` from the table's definition as it is now, so every column renamed,
    // dropped, added or moved since the last use shows here; no catalogue statement is needed.
    SqlPartsInfo parts;
    // `parts` keeps bare pointers into the two quoted strings, which therefore must stay alive and
    // unchanged until the select has been made.
    parts.database = quotedDatabase.c_str();
    parts.table = quotedTable.c_str();
    // Only the column metadata is of interest, so no rows are asked for, however large the table
    // is.
    ResultSet result = connection.SelectNoRows(parts);
    const MYSQL_FIELD* fields = result.Fields();
    const unsigned int count = result.ColumnCount();
    if (fields == nullptr || count == 0) {
        // A missing database or table, or a lost server; the result goes before the connection,
        // and the cause is read before the reconnect replaces it.
        const TableCheck failure = FailureOf(connection);
        result.Release();
        return FailAndReestablish(connection, database, failure);
    }
    // Comparing the counts first also keeps `expected[i]` in range in the loop below. A dev_extern
    // with 52 columns instead of 53 ends here.
    if (count != expected.size()) return TableCheck::kMismatch;
    std::u16string name;
    for (unsigned int i = 0; i < count; ++i) {
        // The server's names are converted from UTF-8 to the catalogue's UTF-16 before comparing;
        // a name that does not convert counts as different. Because the comparison goes by
        // position, two swapped columns fail at the first of them even though both names exist.
        if (fields[i].name == nullptr ||
            !platform::Utf8ToUtf16(std::string_view(fields[i].name, fields[i].name_length), name) ||
            name != expected[i]) {
            return TableCheck::kMismatch;
        }
    }
    // Reached only when every column matched, so a table that failed is not remembered and is read
    // again on the next call.
    connection.NoteCheckedInTransaction(table);
    return TableCheck::kPassed;
}
