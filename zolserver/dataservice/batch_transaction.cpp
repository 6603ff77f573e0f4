#include "dataservice/batch_transaction.h"

#include "core/database.h"
#include "core/log.h"
#include "core/lost_sessions.h"

namespace {

// The one place a batch settles its lost statements (core/lost_sessions.h): true once no
// session that lost a statement's answer can still run it.
bool SettleLostStatements(CDatabase& live) { return EndLostSessions(live); }

}  // namespace

bool BatchTransaction::Open() const { return db_.InTransaction(); }

bool BatchTransaction::Broken() const { return db_.TransactionBroken(); }

bool BatchTransaction::Settle() {
    if (!unsettled_) return true;
    if (!SettleLostStatements(db_)) {
        // The handle may be one that failed: made again, the look-up runs on a live session.
        if (reconnect_ == nullptr || !reconnect_() || !SettleLostStatements(db_)) return false;
    }
    unsettled_ = false;
    return true;
}

bool BatchTransaction::BeforeRequest() {
    if (db_.InTransaction()) {
        if (!db_.TransactionBroken() && db_.SetSavepoint()) {
            ++requests_;
            return true;
        }
    } else if (Settle() && db_.BeginTransaction()) {
        requests_ = 1;
        return true;
    }
    // Like a table that could not be read: the line says which connection failed, once for many.
    WriteFailureLog("ZolServer(主线程批量数据库请求) 连接MySQL数据库(%s数据库)失败,未能开始数据库事务...",
                    database_);
    return false;
}

bool BatchTransaction::UndoRequest() {
    if (!db_.InTransaction()) return true;
    if (db_.TransactionBroken()) return false;
    if (requests_ <= 1) {
        requests_ = 0;
        return db_.RollbackTransaction();
    }
    --requests_;
    return db_.RollbackToSavepoint();
}

bool BatchTransaction::Commit() {
    requests_ = 0;
    if (!db_.InTransaction()) return true;
    return db_.CommitTransaction();
}

void BatchTransaction::Recover() {
    requests_ = 0;
    if (db_.InTransaction()) db_.RollbackTransaction();
    unsettled_ = true;
    if (reconnect_ != nullptr) reconnect_();
    Settle();
}
