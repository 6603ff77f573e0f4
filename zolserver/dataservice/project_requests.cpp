/*
 * Loads one autotest project from the database into the connection's record for a KT310 or an RX9
 * device. RunProjectRequest builds a short-lived project object whose Run checks the assignment of
 * user, work order and project, then reads the project row and the rows that depend on it. The
 * results stay in the connection: the record, the item lists and projectReady. A missing
 * assignment or project row ends as kDone with a head-only record and projectReady 0, while a
 * failed read ends as kFailed. On the KT310 path Plan must run before FlagCodes and Spectrum,
 * which use the lists it clears and fills.
 */
#include "dataservice/project_requests.h"

#include <map>
#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "core/db_connections.h"
#include "core/request_codes_and_replies.h"
#include "core/text_helpers.h"
#include "core/text_validators.h"
#include "dataservice/download_blocks.h"
#include "dataservice/download_requests.h"
#include "dataservice/sql_transaction.h"
#include "dataservice/sync_ids.h"
#include "platform/codepage.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr std::size_t kWide = 255;

// The flag columns of autotest_item_chan, bit 0 first, with the test code each stands for.
constexpr const char* kFlagColumns[16] = {"dgdp", "cldi", "ctbcso", "cnr", "dom", "hum", "scan", "tilt",
                                          "meas", "cons", "ber",    "equ", "evs", "cm",  "icr",  "fmdm"};
// Index f ties three things together: column f of kFlagColumns, bit f of a channel mask and code f
// here. Index 6 is "scan" with code 4 and index 7 is "tilt" with code 5, so the codes do not
// simply count down. Reorder both arrays together or not at all.
constexpr std::uint8_t kFlagCodes[16] = {11, 10, 9, 8, 7, 6, 4, 5, 3, 27, 24, 25, 26, 38, 12, 13};
// This code has no flag column. Spectrum adds it when the project has rows in autotest_item_spec,
// and it differs from every entry of kFlagCodes, so it cannot appear twice in the list.
constexpr std::uint8_t kSpectrumCode = 1;

std::string Gbk(std::string_view utf8) { return platform::Utf8ToGbkLossy(utf8); }
std::string N(std::int64_t v) { return std::to_string(v); }

template <std::size_t Size>
void PutText(char (&field)[Size], std::string_view utf8) {
    // Clearing the whole field supplies the terminating NUL and leaves no bytes of an earlier,
    // longer text behind. The cut to Size - 1 keeps the last byte free for that NUL.
    std::memset(field, 0, Size);
    const std::string_view cut = platform::CutUtf8(utf8, Size - 1);
    std::memcpy(field, cut.data(), cut.size());
}

// "(id,id,...)" of `ids`, whole; false when it would be longer than kItemIdListBytes.
bool IdList(const std::vector<std::int64_t>& ids, std::string& list) {
    // Ids 12 and 7 give "(12,7)", which is 6 bytes. An empty vector would give "()", which SQL
    // does not accept after IN, so the callers return before they get here with no ids.
    list.assign(1, '(');
    for (std::size_t i = 0; i < ids.size(); ++i) list.append(i == 0 ? "" : ",").append(N(ids[i]));
    list += ")";
    return list.size() <= kItemIdListBytes;
}

// Steps shared by both requests: the ids are given, the project is one of the work order's and
// the work order one of the user's. kDone to go on, kNotFound for the not-found ending.
TxnResult CheckAssignment(SqlTransaction& txn, int n, SyncIds& ids, const char* family) {
    if (!txn.CheckTable("wrk_prj_relate")) return TxnResult::kFailed;
    // The ids must be read before the emptiness test below and before any condition is built from
    // them. Run also relies on them afterwards: even the not-found ending fills the record head
    // from these ids.
    if (!ReadSyncIds(n, txn, ids)) return TxnResult::kFailed;
    if (ids.user.empty() || ids.workOrder.empty() || ids.project.empty()) {
        txn.Log("%s", Gbk(std::string(family) + "设备工单ID或者工程ID或者用户ID为空值异常...").c_str());
        return TxnResult::kFailed;
    }
    TxnResult found = FindProjectOfWorkOrder(txn, ids);
    // Both kFailed and kNotFound are passed up unchanged. Run hands them to its Ending, which
    // turns the first into a failure and the second into a normal answer without project data.
    if (found != TxnResult::kDone) return found;
    if (!txn.CheckTable("wrk_user_status")) return TxnResult::kFailed;
    found = txn.FindRow("wrk_user_status",
                        "`wrk_id`='" + ids.workOrderSql + "' and `user`='" + ids.userSql + "'");
    if (found == TxnResult::kNotFound) {
        txn.Log(
            "根据查询条件在数据库表wrk_user_status中查询到的数据集内容为空值(工单ID(%s)不存在或者用户名称ID(%"
            "s)不存在)%s",
            Gbk(ids.workOrder).c_str(), Gbk(ids.user).c_str(), Gbk(kEmptySetLogTail).c_str());
    }
    return found;
}

void LogAutotestMissing(SqlTransaction& txn, const SyncIds& ids) {
    txn.Log("根据查询条件在数据库表autotest中查询到的数据集内容为空值(工程ID(%s)不存在)%s",
            Gbk(ids.project).c_str(), Gbk(kEmptySetLogTail).c_str());
}

// The head both project records begin with: the project's number and the checked user.
template <class ProjectRecord>
void FillProjectHead(ProjectRecord& record, const SyncIds& ids) {
    // The template needs a record with a projectId and with userId as a real char array, because
    // PutText takes the field's size from its type.
    record.projectId = static_cast<std::int32_t>(ids.projectNumber);
    PutText(record.userId, ids.user);
}

// Loads a KT310 project from zol. One object serves one request: Run fills the connection's record
// step by step, the private steps return false when the whole request must fail, and a missing
// optional row is logged and leaves its part of the record unfilled.
class Kt310Project {
public:
    explicit Kt310Project(int n)
        : n_(n),
          c_(g_kt310Connections.At(n)),
          r_(c_.kt310ProjectRecords),
          txn_(g_dbZol, ReconnectZolDb, "zol", "KT310设备自动测试工程数据内容") {}

    TxnResult Run() {
        // The flag goes down before anything is read, so an early return cannot leave an earlier
        // project marked as ready.
        c_.projectReady = 0;
        r_ = Kt310ProjectRecord{};
        // Parameter 1 starts at 1. Plan overwrites it when the plan row is found, so the 1 remains
        // for a project without a plan or with a plan id that matches no row.
        r_.planParameters[1] = 1;
        TxnResult step = CheckAssignment(txn_, n_, ids_, "KT310");
        if (step != TxnResult::kDone) return Ending(step);
        if (!txn_.CheckTable("autotest")) return TxnResult::kFailed;
        std::vector<std::string> project;
        step = txn_.ReadRow("autotest", "`createtime`,`status`,`addr_id`,`chan_id`,`limit_id`",
                            "`id`='" + ids_.projectSql + "'", {29, 9, kWide, 19, 19}, project);
        if (step == TxnResult::kNotFound) LogAutotestMissing(txn_, ids_);
        if (step != TxnResult::kDone) return Ending(step);
        FillProjectHead(r_, ids_);
        CreationDateAndTime(project[0], r_.createDate, r_.createTime);
        const std::string& addressId = project[2];
        const std::string& planId = project[3];
        const std::string& limitId = project[4];
        // The flag follows the id in the project row, not the outcome of the lookup: a limit id
        // whose row is missing still gives 1, with the name left blank.
        r_.limitFlag = limitId.empty() ? 0 : 1;
        // The steps run from left to right and stop at the first false. Plan has to be called even
        // when planId is empty, since it also clears the channel and spectrum lists of the
        // previous request.
        if (!Limit(limitId) || !Address(addressId) || !LimitLines(limitId) || !Plan(planId)) return Failed();
        std::vector<std::uint8_t> codes;
        // This reads the masks that Plan has just stored, and Spectrum then appends its own code,
        // so the spectrum code comes last in the list.
        FlagCodes(codes);
        if (!Spectrum(codes)) return Failed();
        // Set last, after every step that can fail, so that 1 means the record is complete.
        c_.projectReady = 1;
        return TxnResult::kDone;
    }

private:
    // Called with a result other than kDone. For kNotFound it discards what was filled so far,
    // restores the default parameter, writes the head and empties both item lists, which would
    // otherwise still hold the previous project's rows. projectReady stays 0 from the start of
    // Run, and that is how a reader tells this kDone from a loaded project.
    TxnResult Ending(TxnResult step) {
        if (step != TxnResult::kNotFound) return Failed();
        r_ = Kt310ProjectRecord{};
        r_.planParameters[1] = 1;
        FillProjectHead(r_, ids_);
        c_.csvHistory.autotestItemChans.Clear();
        c_.csvHistory.autotestItemIds.Clear();
        return TxnResult::kDone;
    }
    TxnResult Failed() {
        // The project id outlives the reset, so a failed record still names its project. When the
        // failure comes before FillProjectHead, it is just the value of a fresh record.
        const std::int32_t id = r_.projectId;
        r_ = Kt310ProjectRecord{};
        r_.projectId = id;
        c_.projectReady = 0;
        return TxnResult::kFailed;
    }
    // The cast matches the %d in the format: passing a 64-bit value for it through a variable
    // argument list would be undefined behaviour.
    void LogLimitMissing(std::int64_t limit) {
        txn_.Log("根据查询条件在数据库表autotest_data中查询到的数据集内容为空值(合格线(Limit)ID(%d)不存在)%s",
                 static_cast<int>(limit), Gbk(kEmptySetLogTail).c_str());
    }
    void LogPlanMissing(std::int64_t plan) {
        txn_.Log("根据查询条件在数据库表autotest_data中查询到的数据集内容为空值(频道ID(%d)不存在)%s",
                 static_cast<int>(plan), Gbk(kEmptySetLogTail).c_str());
    }

    // Fills only the limit's name. A limit without a row is logged and still returns true; false
    // is kept for a failed table check or read.
    bool Limit(const std::string& limitId) {
        if (limitId.empty()) return true;
        if (!txn_.CheckTable("autotest_data")) return false;
        std::vector<std::string> row;
        const std::int64_t limit = DecimalValueOf(limitId);
        const TxnResult read = txn_.ReadRow(
            "autotest_data", "`value1`",
            "`id`='" + N(limit) + "' and `item`='" + N(AUTOTEST_DATA_ITEM_LIMIT) + "'", {kWide}, row);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) {
            LogLimitMissing(limit);
        } else {
            PutText(r_.limitName, row[0]);
        }
        return true;
    }
    bool Address(const std::string& addressId) {
        // The table is checked even when the project has no address, so a failed check ends the
        // request in either case.
        if (!txn_.CheckTable("address")) return false;
        if (addressId.empty()) return true;
        std::string id;
        std::vector<std::string> row;
        // The address id goes into the condition as text and therefore passes through Utf8Text
        // first, unlike the limit and plan ids, which DecimalValueOf turns into numbers.
        if (!txn_.Utf8Text(addressId, id)) return false;
        const TxnResult read = txn_.ReadRow("address", "`name`", "`id`='" + id + "'", {kWide}, row);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) {
            txn_.Log("根据查询条件在数据库表address中查询到的数据集内容为空值(地址ID(%s)不存在)%s",
                     Gbk(addressId).c_str(), Gbk(kEmptySetLogTail).c_str());
        } else {
            PutText(r_.addressName, row[0]);
        }
        return true;
    }
    bool LimitLines(const std::string& limitId) {
        if (!txn_.CheckTable("autotest_data")) return false;
        if (limitId.empty()) return true;
        const std::int64_t limit = DecimalValueOf(limitId);
        Rows rows;
        // The lines are children of the limit, found by parentid, while Limit reads the limit's
        // own row by id. ValueColumns(1, 20) names 20 columns and the vector has 20 entries; the
        // two counts have to change together.
        const TxnResult read = txn_.ReadRows(
            "autotest_data", ValueColumns(1, 20).c_str(),
            "`parentid`='" + N(limit) + "' and `item`='" + N(AUTOTEST_DATA_ITEM_LIMIT_LINE) + "'",
            std::vector<std::size_t>(20, kWide), rows);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) LogLimitMissing(limit);
        r_.limitLineCount = static_cast<std::uint32_t>(rows.size());
        for (const std::vector<std::string>& row : rows) AppendLimitLineRow(row, r_.limitLines);
        return true;
    }
    bool Plan(const std::string& planId) {
        AutotestItemChanRecord& chans = c_.csvHistory.autotestItemChans;
        // Both lists are cleared before the test for an empty plan. FlagCodes then finds no masks,
        // and Spectrum, which appends to autotestItemIds, starts from an empty list.
        chans.Clear();
        c_.csvHistory.autotestItemIds.Clear();
        if (planId.empty()) return true;
        const std::int64_t plan = DecimalValueOf(planId);
        std::vector<std::string> row;
        // The plan row is read twice: here by id alone for its name, and below with the item type
        // added for its parameters. A row of another item type can therefore supply a name but no
        // parameters.
        TxnResult read = txn_.ReadRow("autotest_data", "`value1`", "`id`='" + N(plan) + "'", {kWide}, row);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) {
            LogPlanMissing(plan);
        } else {
            PutText(r_.planName, row[0]);
        }
        read = txn_.ReadRow("autotest_data", ValueColumns(4, 10).c_str(),
                            "`id`='" + N(plan) + "' and `item`='" + N(AUTOTEST_DATA_ITEM_CHANNEL_PLAN) + "'",
                            std::vector<std::size_t>(7, kWide), row);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) {
            LogPlanMissing(plan);
            // Without a plan row there is nothing to hang channels on. The request still succeeds,
            // with no channels and no masks.
            return true;
        }
        // row[0] is value4, so the loop puts value4 to value8 into parameters 0 to 4. The last two
        // cross over: value10 goes to parameter 5 and value9 to parameter 6.
        for (int i = 0; i < 5; ++i) r_.planParameters[i] = static_cast<std::int32_t>(ColumnInteger(row[i]));
        r_.planParameters[5] = static_cast<std::int32_t>(ColumnInteger(row[6]));  // value10
        r_.planParameters[6] = static_cast<std::int32_t>(ColumnInteger(row[5]));  // value9
        if (!txn_.CheckTable("autotest_item_chan")) return false;
        std::string columns = "`chan_id`";
        for (const char* flag : kFlagColumns) columns += std::string(",`") + flag + "`";
        Rows items;
        read =
            txn_.ReadRows("autotest_item_chan", columns.c_str(), "`prj_id`='" + N(ids_.projectNumber) + "'",
                          std::vector<std::size_t>(17, kWide), items);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) {
            txn_.Log("根据查询条件在数据库表autotest_item_chan中查询到的数据集内容为空值(工程ID(%s)不存在)%s",
                     Gbk(ids_.project).c_str(), Gbk(kEmptySetLogTail).c_str());
        }
        for (const std::vector<std::string>& item : items) {
            std::uint32_t mask = 0;
            // texts[0] takes the channel id, texts[1] to texts[16] the flags, and masks the
            // combined bits. Each gets one entry per row, so the same index means the same channel
            // in all of them; skipping a push would shift every later channel.
            chans.texts[0].push_back(platform::GbkToUtf16Lossy(item[0]));
            for (std::size_t f = 0; f < 16; ++f) {
                // A flag column holds one byte: its value, as a decimal text.
                const std::string flag =
                    item[f + 1].empty() ? "0" : std::to_string(static_cast<unsigned char>(item[f + 1][0]));
                chans.texts[f + 1].push_back(platform::GbkToUtf16Lossy(flag));
                // Only a byte of value 1 sets the bit. The character '1' has the value 49, becomes
                // the text "49" and leaves the bit clear. A row with 1 in dgdp (bit 0) and ctbcso
                // (bit 2) gets mask 1 + 4 = 5.
                if (flag == "1") mask |= 1u << f;
            }
            chans.masks.push_back(mask);
        }
        Rows channels;
        read =
            txn_.ReadRows("autotest_data", ("`id`," + ValueColumns(1, 31)).c_str(),
                          "`parentid`='" + N(plan) + "' and `item`='" + N(AUTOTEST_DATA_ITEM_CHANNEL) + "'",
                          std::vector<std::size_t>(32, kWide), channels);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) LogPlanMissing(plan);
        r_.channelCount = static_cast<std::uint32_t>(channels.size());
        for (std::vector<std::string>& channel : channels) {
            const std::u16string id = platform::GbkToUtf16Lossy(channel[0]);
            std::uint32_t mask = 0;
            // Ids are compared as converted text, and the first match wins when a channel is
            // listed twice. A channel of the plan that has no row for this project keeps mask 0
            // and is still added.
            for (std::size_t i = 0; i < chans.texts[0].size(); ++i) {
                if (chans.texts[0][i] == id) {
                    mask = chans.masks[i];
                    break;
                }
            }
            // The id has served its purpose. With it removed, element 0 is value1, and the row
            // holds the 31 value columns alone.
            channel.erase(channel.begin());
            AppendChannelPlanRow(channel, mask, r_.channels);
        }
        return true;
    }
    // Gives one code for each flag that is set in at least one channel, in bit order. Masks 5 and
    // 1 have bits 0 and 2 set between them, which gives codes 11 and 9. The break keeps a flag
    // shared by several channels from adding its code again.
    void FlagCodes(std::vector<std::uint8_t>& codes) const {
        const NumberList& masks = c_.csvHistory.autotestItemChans.masks;
        for (std::size_t f = 0; f < 16; ++f) {
            for (std::uint32_t mask : masks) {
                if ((mask & (1u << f)) != 0) {
                    codes.push_back(kFlagCodes[f]);
                    break;
                }
            }
        }
    }
    bool Spectrum(std::vector<std::uint8_t>& codes) {
        if (!txn_.CheckTable("autotest_item_spec")) return false;
        Rows rows;
        TxnResult read = txn_.ReadRows("autotest_item_spec", "`spec_param`",
                                       "`prj_id`='" + N(ids_.projectNumber) + "'", {kWide}, rows);
        if (read == TxnResult::kFailed) return false;
        NumberList& specIds = c_.csvHistory.autotestItemIds.values;
        for (const std::vector<std::string>& row : rows)
            specIds.push_back(static_cast<std::uint32_t>(ColumnInteger(row[0])));
        // More settings than the maximum fail the whole request; none are dropped silently. The
        // test comes after the ids are stored, so the list itself may be longer than the maximum
        // after a failure.
        if (specIds.size() > static_cast<std::size_t>(kMaxSpectrumSettings)) {
            txn_.Log(
                "根据条件(工程ID=%s)查询autotest_data表得到的数据集频谱参数ID的数量(%d)大于%"
                "d条异常，请检查上位机(Web客户端)操作过程...",
                Gbk(ids_.project).c_str(), static_cast<int>(specIds.size()), kMaxSpectrumSettings);
            return false;
        }
        if (!specIds.empty()) codes.push_back(kSpectrumCode);
        // codes holds at most 17 entries, the 16 flag codes and the spectrum code, and itemCodes
        // needs room for that many.
        r_.itemCount = static_cast<std::uint32_t>(codes.size());
        for (std::size_t i = 0; i < codes.size(); ++i) r_.itemCodes[i] = codes[i];
        for (std::uint8_t code : codes) {
            Rows settings;
            // Only the spectrum code carries settings, one row for each stored id in the same
            // order. The other codes pass an empty list.
            if (code == kSpectrumCode) {
                for (std::uint32_t id : specIds) {
                    std::vector<std::string> values;
                    read = txn_.ReadRow("autotest_data", ValueColumns(2, 12).c_str(), "`id`='" + N(id) + "'",
                                        std::vector<std::size_t>(11, kWide), values);
                    if (read == TxnResult::kFailed) return false;
                    if (read == TxnResult::kNotFound) {
                        txn_.Log(
                            "根据查询条件在数据库表autotest_data中查询到的数据集内容为空值(频谱ID(%d)不存在)%"
                            "s",
                            static_cast<int>(id), Gbk(kEmptySetLogTail).c_str());
                        // A missing setting is still pushed, as an empty row, so the number and
                        // order of the rows keep matching specIds.
                        values.clear();
                    }
                    settings.push_back(values);
                }
            }
            AppendTestItemRow(code, settings, r_.items);
        }
        return true;
    }

    int n_;
    Kt310Connection& c_;
    // Both references point into the connection table, so the results outlive this object. c_ must
    // stay declared above r_, because members are initialised in declaration order and r_ is bound
    // through c_.
    Kt310ProjectRecord& r_;
    SqlTransaction txn_;
    SyncIds ids_;
};

// Loads an RX9 project from the site database into the same connection type. It reads the items
// first, collects the settings of all items by id, and only then writes the item rows, so the rows
// keep the order of autotest_item whichever table a setting came from.
class Rx9Project {
public:
    explicit Rx9Project(int n)
        : n_(n),
          c_(g_kt310Connections.At(n)),
          r_(c_.rx9ProjectRecords),
          txn_(g_dbSite, ReconnectSiteDb, "site", "RX9设备自动测试工程数据内容") {}

    TxnResult Run() {
        c_.projectReady = 0;
        r_ = Rx9ProjectRecord{};
        TxnResult step = CheckAssignment(txn_, n_, ids_, "RX9");
        if (step != TxnResult::kDone) return Ending(step);
        if (!txn_.CheckTable("autotest")) return Failed();
        std::vector<std::string> project;
        step = txn_.ReadRow("autotest", "`createtime`,`status`,`addr_id`", "`id`='" + ids_.projectSql + "'",
                            {29, 9, kWide}, project);
        if (step == TxnResult::kNotFound) LogAutotestMissing(txn_, ids_);
        if (step != TxnResult::kDone) return Ending(step);
        FillProjectHead(r_, ids_);
        CreationDateAndTime(project[0], r_.createDate, r_.createTime);
        if (!txn_.CheckTable("autotest_item")) return Failed();
        Rows items;
        step = txn_.ReadRows("autotest_item", "`id`,`status`,`type`", "`prj_id`='" + ids_.projectSql + "'",
                             {19, 9, 19}, items);
        if (step == TxnResult::kFailed) return Failed();
        // A project without items is sent as its head alone.
        c_.projectReady = 1;
        // The ready flag is already 1 here, unlike in the ending for a missing project. Failures
        // after this point go through Failed, which takes the flag back to 0.
        if (step == TxnResult::kNotFound) return TxnResult::kDone;
        std::vector<std::int64_t> siteIds;
        std::vector<std::int64_t> pmIds;
        for (const std::vector<std::string>& item : items) {
            // Type 0 takes its setting from the site tables and type 1 from the power meter table.
            // An item of another type joins neither list but still gets a row below, with an empty
            // setting.
            const std::int64_t type = ColumnInteger(item[2]);
            if (type == 0) siteIds.push_back(ColumnInteger(item[0]));
            if (type == 1) pmIds.push_back(ColumnInteger(item[0]));
        }
        std::map<std::int64_t, std::string> settings;
        if (!PowerMeters(pmIds, settings) || !Sites(siteIds, settings)) return Failed();
        // Each setting goes on the row of its own item.
        r_.itemCount = static_cast<std::uint32_t>(items.size());
        for (const std::vector<std::string>& item : items) {
            const std::int64_t id = ColumnInteger(item[0]);
            // An item whose setting row was not found is sent with an empty text, so itemCount
            // still equals the number of rows appended.
            const auto found = settings.find(id);
            AppendRx9ItemRow(id, ColumnInteger(item[1]), ColumnInteger(item[2]),
                             found != settings.end() ? std::string_view(found->second) : std::string_view(),
                             r_.items);
        }
        return TxnResult::kDone;
    }

private:
    TxnResult Ending(TxnResult step) {
        if (step != TxnResult::kNotFound) return Failed();
        r_ = Rx9ProjectRecord{};
        FillProjectHead(r_, ids_);
        return TxnResult::kDone;
    }
    // Clears the entire record, including the project id, which the KT310 counterpart keeps.
    TxnResult Failed() {
        r_ = Rx9ProjectRecord{};
        c_.projectReady = 0;
        return TxnResult::kFailed;
    }
    // A list that is too long is refused, because cutting it would silently lose items. With
    // six-digit ids, 56 of them take 56 * 7 + 1 = 393 bytes and pass, while 57 take 400 and fail
    // against the limit of 399.
    bool List(const std::vector<std::int64_t>& ids, std::string& list) {
        if (IdList(ids, list)) return true;
        txn_.Log("工程(工程ID:%s)的测试项目ID列表长度超过%d字节,拒绝操作...", Gbk(ids_.project).c_str(),
                 static_cast<int>(kItemIdListBytes));
        return false;
    }
    bool PowerMeters(const std::vector<std::int64_t>& ids, std::map<std::int64_t, std::string>& settings) {
        if (!txn_.CheckTable("autotest_item_pm")) return false;
        if (ids.empty()) return true;
        std::string list;
        if (!List(ids, list)) return false;
        Rows rows;
        const TxnResult read =
            txn_.ReadRows("autotest_item_pm",
                          "`item_id`,`mode`,`freqCenter`,`ampMax`,`ampMin`,`refOffset`,`ampUnit`,`"
                          "maxHoldEnable`,`averageEnable`,"
                          "`averageTimes`",
                          "`item_id` in " + list, {19, 9, 29, 19, 19, 19, 9, 9, 9, 19}, rows);
        if (read == TxnResult::kFailed) return false;
        for (std::vector<std::string>& row : rows) {
            const std::int64_t item = ColumnInteger(row[0]);
            // Dropping item_id leaves the nine setting columns, starting with mode. emplace keeps
            // the first row when an item has several.
            row.erase(row.begin());
            settings.emplace(item, Rx9PowerMeterSettings(row));
        }
        return true;
    }
    // Joins three tables in memory: the site rows, at most one limit for each item, and the
    // measurements of that limit. Each later table is queried only when the one before it gave
    // something to look up.
    bool Sites(const std::vector<std::int64_t>& ids, std::map<std::int64_t, std::string>& settings) {
        if (!txn_.CheckTable("autotest_item_site")) return false;
        if (ids.empty()) return true;
        std::string list;
        if (!List(ids, list)) return false;
        Rows rows;
        TxnResult read = txn_.ReadRows(
            "autotest_item_site",
            "`item_id`,`ch`,`point`,`mode`,`format`,`freqStart`,`freqStop`,`scaleTop`,`scaleBottom`,`"
            "simithDiv`,`rbw`,"
            "`dtfEnable`,`distUnit`,`distStart`,`distStop`,`cableName`,`cableLoss`,`vFactor`,`calEnable`",
            "`item_id` in " + list, {19, 9, 9, 9, 9, 29, 29, 19, 19, 29, 9, 9, 9, 19, 19, 49, 19, 19, 9},
            rows);
        if (read == TxnResult::kFailed) return false;
        if (read == TxnResult::kNotFound) return true;
        if (!txn_.CheckTable("limits", "limit库表字段结构数量异常...")) return false;
        Rows limitRows;
        read = txn_.ReadRows("limits", "`id`,`item_id`,`nEnable`,`nType`,`nValue`", "`item_id` in " + list,
                             {19, 19, 9, 9, 19}, limitRows);
        if (read == TxnResult::kFailed) return false;
        // The first limit of each item is that item's.
        std::map<std::int64_t, std::vector<std::string>> limits;
        for (const std::vector<std::string>& l : limitRows) limits.emplace(ColumnInteger(l[1]), l);
        if (!limits.empty() && !txn_.CheckTable("limit_meas")) return false;
        int measured = 0;
        for (std::vector<std::string>& row : rows) {
            const std::int64_t item = ColumnInteger(row[0]);
            // An item that already has a setting is skipped before its limit is looked at, so a
            // repeated row does not use up one of the 20 measurement reads.
            if (settings.count(item) != 0) continue;
            row.erase(row.begin());
            std::vector<std::string> limit;
            Rows measures;
            const auto found = limits.find(item);
            if (found != limits.end()) {
                // The stored limit row is id, item_id, nEnable, nType, nValue. Skipping two leaves
                // the three values for the setting text, while the id is still needed below to
                // find the measurements.
                limit.assign(found->second.begin() + 2, found->second.end());
                // Measurements are read for the first 20 limits.
                if (measured < 20) {
                    // The count runs over the site rows as they are processed. The 21st item with
                    // a limit still gets its three limit values, but an empty list of
                    // measurements.
                    ++measured;
                    read =
                        txn_.ReadRows("limit_meas",
                                      "`bEnable`,`nType`,`dBeginStimulus`,`dEndStimulus`,`nBeginAmplitude`,"
                                      "`nEndAmplitude`",
                                      "`lmt_id`='" + N(ColumnInteger(found->second[0])) + "'",
                                      {9, 9, 19, 19, 19, 19}, measures);
                    if (read == TxnResult::kFailed) return false;
                }
            }
            settings.emplace(item, Rx9SiteSettings(row, limit, measures));
        }
        return true;
    }

    int n_;
    Kt310Connection& c_;
    Rx9ProjectRecord& r_;
    SqlTransaction txn_;
    SyncIds ids_;
};

}  // namespace

// Each call creates its own object, so the transaction and ids last for one request, and what
// remains is in the connection's record. The object refers to that record directly, which is why
// the lock must be held for the whole call.
TxnResult RunProjectRequest(int code, int n) {
    if (code == TYPE_AUTOTEST_PROJECT_KT310) return Kt310Project(n).Run();
    if (code == TYPE_AUTOTEST_PROJECT_RX9) return Rx9Project(n).Run();
    return TxnResult::kNotFound;
}
