// One database connection's part of a main-thread batch: a transaction that the first request
// writing through it opens, a savepoint before each request after that, a COMMIT at the batch's
// end, and what a transaction that broke or a COMMIT whose answer was lost leaves to settle
// before the connection takes another request.
#pragma once

#include <cstddef>

class CDatabase;

class BatchTransaction {
public:
    // `reconnect` makes the connection to `database` again (ReconnectZolDb, ReconnectStbDb).
    BatchTransaction(CDatabase& db, const char* database, bool (*reconnect)())
        : db_(db), database_(database), reconnect_(reconnect) {}
    BatchTransaction(const BatchTransaction&) = delete;
    BatchTransaction& operator=(const BatchTransaction&) = delete;

    // Before a request's statements: opens the transaction, or sets the request's savepoint.
    // False when neither can be (the server is away, the connection broke, what an earlier
    // failure left is not settled yet), with a line that names the connection: the request
    // fails as a failed statement would.
    bool BeforeRequest();
    // The request failed: what it sent is undone (to its savepoint, or the whole transaction
    // when it was the first of it). False when the transaction broke: nothing of it is kept.
    bool UndoRequest();
    // Whether a statement met a lost or refused connection, or the server ended the transaction.
    bool Broken() const;
    bool Open() const;
    // Ends the transaction: true when it committed (or none was open).
    bool Commit();
    // After the transaction broke or its COMMIT failed: the connection is made again and its
    // lost statements settled (sessions that may still run one are ended), so that nothing
    // of the failed transaction can land after its requests are sent again. What cannot be
    // settled now is settled before the next transaction opens.
    void Recover();

private:
    bool Settle();

    CDatabase& db_;
    const char* database_;
    bool (*reconnect_)();
    std::size_t requests_ = 0;  // in the open transaction
    bool unsettled_ = false;
};
