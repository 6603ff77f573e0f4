// How a database transaction of the device data service ended.
#pragma once

enum class TxnResult {
    kDone,      // what was asked is stored, or read
    kNotFound,  // nothing matched it (no row with the serial number, no request of the code):
                // nothing was changed, and nothing failed
    kFailed,    // a table check, a text or a statement failed (logged where that is said)
};

constexpr TxnResult DoneOrFailed(bool done) { return done ? TxnResult::kDone : TxnResult::kFailed; }
