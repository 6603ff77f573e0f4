// The steps of a history upload between a KT310 connection's receive thread and the main thread.
//
// The receive thread parses an upload and hands its storing to the main thread one step at a
// time (WM_ZOL_DEVICE_REQUEST: wParam the connection number, lParam the request code, the payload
// the step's ticket). It then waits for that step's outcome, which the main thread reports when
// it has served the step, instead of guessing with a fixed pause: a save that fails late is
// still seen before the next step is posted.
//
// - Each upload has a generation of its own (BeginUpload). A step whose upload has ended or
//   failed since it was posted does nothing on the main thread: no request, no answer, outcome
//   kSkipped.
// - A step that fails on the main thread removes the whole upload (its history row and every
//   section row under the history id it created), marks the upload failed and answers "#110";
//   the receiver then posts nothing more and answers nothing.
// - The receiver's own ending of an upload (a parse failure, a step that came back without an
//   outcome) posts the kind's removal step, which runs even for a failed upload: it comes after
//   every step posted before it (one queue), so nothing stored earlier stays behind.
// - The device gets exactly one answer per upload: "#110" from the main thread's first failed
//   step, or the kind's success answer from its last step, or the receiver's own answer when the
//   upload ended on the receive thread without a failed step.
//
// The state lives in the connection's record (Kt310Connection::uploadSteps): zero bytes at start
// and reset with the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/atomic_cell.h"
#include "platform/thread_queue.h"

enum class UploadStepOutcome : std::uint8_t {
    kNone = 0,   // not reported (yet)
    kStored,     // the step stored its part, or had nothing to store
    kFailed,     // the step failed: the upload is removed and "#110" answered
    kSkipped,    // the upload had ended or failed before the step ran: nothing was done
    kNotPosted,  // the main thread's queue refused the step (receiver side only)
    kNoOutcome,  // no outcome within the time limit (receiver side only)
};

// Which step of which upload a message carries.
struct UploadStepTicket {
    std::uint32_t upload = 0;  // the upload's generation, never 0 for a real upload
    std::uint32_t step = 0;    // the step's number within the upload, from 1

    bool operator==(const UploadStepTicket&) const = default;
};

// The payload of a step's message, and back. Decode is false for any other payload.
std::string EncodeUploadStepTicket(const UploadStepTicket& ticket);
bool DecodeUploadStepTicket(const std::string& payload, UploadStepTicket& ticket);

struct UploadStepState {
    // The upload in progress (0: none); written by the receive thread only.
    platform::AtomicCell<std::uint32_t> upload{};
    // The generation the next upload takes (never reused while the record lives).
    platform::AtomicCell<std::uint32_t> lastUpload{};
    platform::AtomicCell<std::uint32_t> lastStep{};
    // Set by the main thread when a step of `failedUpload` failed.
    platform::AtomicCell<std::uint32_t> failedUpload{};
    // The outcome of the last step the main thread served: its ticket and outcome.
    platform::AtomicCell<std::uint32_t> reportedUpload{};
    platform::AtomicCell<std::uint32_t> reportedStep{};
    platform::AtomicCell<std::uint8_t> reportedOutcome{};
    // Set by the main thread when `endedUpload` has its answer from there, or needs none: its
    // last step stored it, or a step failed.
    platform::AtomicCell<std::uint32_t> endedUpload{};

    bool operator==(const UploadStepState&) const = default;
};

// The receive thread's side, for connection n of the KT310 listener.
// Starts an upload: its generation (never 0).
std::uint32_t BeginUpload(int n);
// Ends it: steps of it that are still queued do nothing.
void EndUpload(int n);
// Posts request `code` as the next step of the upload and waits for its outcome, at most
// platform::Environment::Uploads::stepOutcomeLimitMs. `connectionGeneration` is the
// connection's generation, as every work posted for a connection carries it.
UploadStepOutcome PostUploadStep(int n, std::uint32_t connectionGeneration, int code);
// True when a step of the current upload has failed (the main thread has answered "#110").
bool UploadFailed(int n);
// How many uploads have begun and have no answer from the main thread yet, on every connection.
std::size_t UploadsInFlight();

// The main thread's side.
// True when the ticket's upload is still the connection's current one and no step of it failed.
bool UploadStepRuns(int n, const UploadStepTicket& ticket);
// Marks the ticket's upload failed (before its "#110" goes out).
void MarkUploadFailed(int n, const UploadStepTicket& ticket);
// Marks the ticket's upload ended here: its last step stored it (and answered when it answers).
void MarkUploadEnded(int n, const UploadStepTicket& ticket);
// A stop: marks failed every upload in flight that has no answer from the main thread yet, as a
// failed step would, and gives their connections, to be answered "#110".
std::vector<int> FailUploadsInFlight();
// Hands the outcome of the ticket's step to the waiting receiver.
void ReportUploadStep(int n, const UploadStepTicket& ticket, UploadStepOutcome outcome);
