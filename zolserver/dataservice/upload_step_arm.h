// The main thread's side of one step of a history upload (connections/upload_steps.h says how
// the receive thread and the main thread hand the steps over). Each kind of upload (CSV, GIS,
// RX9 BIN) gives its storing function, its whole-upload removal and the code of its removal step.
#pragma once

#include "platform/thread_queue.h"

struct UploadStepKind {
    // Stores step `code` of connection n's upload: true when it stored its part or had nothing to
    // store.
    bool (*store)(int n, int code);
    // Logs the values that failed step `code` was to store (null: nothing to log).
    void (*dump)(int n, int code);
    // Removes every row of connection n's upload: its history row and the rows under its id.
    // True when nothing of it is left.
    bool (*removeWhole)(int n);
    // The request code of the kind's removal step, which the receive thread posts when it ends an
    // upload itself; it runs also for a failed upload and answers nothing.
    int removalCode;
    // The code of the step that answers "#111" when it stores its part (0: none answers it).
    int confirmingCode;
    // The code of the upload's first step, the one a stop refuses (the upload has stored
    // nothing before it).
    int firstCode;
};

// Runs the step that `message` carries (request `code`, for KT310 connection n): does nothing and
// answers nothing when the message carries no step of the connection's current, unfailed upload;
// after a failure the whole upload is removed, the upload is marked failed, "#110" answered once
// and "ZolServer(<tag>) 操作数据库(<TYPE word>)异常失败..." logged. Once the service is stopping,
// a first step fails so, storing nothing. The receive thread learns the outcome in every case.
// `tag` is the step's log tag.
void RunUploadStep(int n, const platform::ThreadMessage& message, int code, const char* tag,
                   const UploadStepKind& kind);
