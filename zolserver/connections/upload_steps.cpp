#include "connections/upload_steps.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "platform/environment.h"

namespace {

// The waits of all connections share a few condition variables: a record must stay free of
// constructors, and a spurious wake only costs a look at the record.
struct Stripe {
    std::mutex mutex;
    std::condition_variable reported;
};
constexpr int kStripeCount = 16;

Stripe& StripeOf(int n) {
    static Stripe stripes[kStripeCount];
    return stripes[static_cast<unsigned>(n) % kStripeCount];
}

UploadStepState& StateOf(int n) { return g_kt310Connections.At(n).uploadSteps; }

// An upload that has begun on its receive thread and has no answer from the main thread yet.
bool InFlight(const UploadStepState& state, std::uint32_t& upload) {
    upload = state.upload.load();
    return upload != 0 && state.endedUpload.load() != upload;
}

constexpr char kTicketMark[4] = {'U', 'P', 'S', 'T'};

void PutU32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32(const char* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

}  // namespace

std::string EncodeUploadStepTicket(const UploadStepTicket& ticket) {
    std::string payload(12, '\0');
    std::memcpy(payload.data(), kTicketMark, 4);
    PutU32(payload.data() + 4, ticket.upload);
    PutU32(payload.data() + 8, ticket.step);
    return payload;
}

bool DecodeUploadStepTicket(const std::string& payload, UploadStepTicket& ticket) {
    if (payload.size() != 12 || std::memcmp(payload.data(), kTicketMark, 4) != 0) return false;
    ticket.upload = GetU32(payload.data() + 4);
    ticket.step = GetU32(payload.data() + 8);
    return ticket.upload != 0 && ticket.step != 0;
}

std::uint32_t BeginUpload(int n) {
    UploadStepState& state = StateOf(n);
    std::uint32_t upload = state.lastUpload.load() + 1;
    if (upload == 0) upload = 1;
    state.lastUpload.store(upload);
    state.lastStep.store(0);
    state.upload.store(upload);
    return upload;
}

void EndUpload(int n) { StateOf(n).upload.store(0); }

std::size_t UploadsInFlight() {
    std::size_t count = 0;
    std::uint32_t upload = 0;
    for (int n = 1; n <= kKt310ConnectionCount; ++n) {
        if (InFlight(StateOf(n), upload)) ++count;
    }
    return count;
}

bool UploadFailed(int n) {
    const UploadStepState& state = StateOf(n);
    const std::uint32_t upload = state.upload.load();
    return upload != 0 && state.failedUpload.load() == upload;
}

UploadStepOutcome PostUploadStep(int n, std::uint32_t connectionGeneration, int code) {
    UploadStepState& state = StateOf(n);
    UploadStepTicket ticket{state.upload.load(), state.lastStep.load() + 1};
    if (ticket.upload == 0) return UploadStepOutcome::kSkipped;
    state.lastStep.store(ticket.step);

    platform::ThreadMessage work;
    work.message = WM_ZOL_DEVICE_REQUEST;
    work.wParam = static_cast<std::uint64_t>(n);
    work.lParam = static_cast<std::uint64_t>(code);
    work.payload = EncodeUploadStepTicket(ticket);
    work.generation = connectionGeneration;
    if (!platform::PostThreadMessage(g_mainThreadId, std::move(work))) return UploadStepOutcome::kNotPosted;

    const auto limit = std::chrono::milliseconds(platform::CurrentEnvironment()->uploads.stepOutcomeLimitMs);
    Stripe& stripe = StripeOf(n);
    std::unique_lock<std::mutex> lock(stripe.mutex);
    const bool reported = stripe.reported.wait_for(lock, limit, [&] {
        return state.reportedUpload.load() == ticket.upload && state.reportedStep.load() == ticket.step;
    });
    if (!reported) return UploadStepOutcome::kNoOutcome;
    return static_cast<UploadStepOutcome>(state.reportedOutcome.load());
}

bool UploadStepRuns(int n, const UploadStepTicket& ticket) {
    const UploadStepState& state = StateOf(n);
    return ticket.upload != 0 && state.upload.load() == ticket.upload &&
           state.failedUpload.load() != ticket.upload;
}

void MarkUploadFailed(int n, const UploadStepTicket& ticket) {
    UploadStepState& state = StateOf(n);
    state.failedUpload.store(ticket.upload);
    state.endedUpload.store(ticket.upload);
}

void MarkUploadEnded(int n, const UploadStepTicket& ticket) { StateOf(n).endedUpload.store(ticket.upload); }

std::vector<int> FailUploadsInFlight() {
    std::vector<int> cut;
    std::uint32_t upload = 0;
    for (int n = 1; n <= kKt310ConnectionCount; ++n) {
        UploadStepState& state = StateOf(n);
        if (!InFlight(state, upload)) continue;
        MarkUploadFailed(n, {upload, state.lastStep.load()});
        cut.push_back(n);
    }
    return cut;
}

void ReportUploadStep(int n, const UploadStepTicket& ticket, UploadStepOutcome outcome) {
    UploadStepState& state = StateOf(n);
    Stripe& stripe = StripeOf(n);
    {
        std::lock_guard<std::mutex> lock(stripe.mutex);
        state.reportedOutcome.store(static_cast<std::uint8_t>(outcome));
        state.reportedUpload.store(ticket.upload);
        state.reportedStep.store(ticket.step);
    }
    stripe.reported.notify_all();
}
