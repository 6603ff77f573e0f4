#include "connections/upload_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connections/connection_tables.h"
#include "core/main_thread.h"
#include "platform/environment.h"

namespace {

constexpr int kConnection = 7;

// A main thread of its own that serves each step as `serve` decides, and records the codes.
class FakeMainThread {
public:
    using Serve = UploadStepOutcome (*)(int n, const UploadStepTicket& ticket, int code);

    explicit FakeMainThread(Serve serve) : serve_(serve) {
        saved_ = g_mainThreadId.load();
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, &ready] {
            platform::EnsureThreadQueue();
            g_mainThreadId = platform::CurrentThreadId();
            ready = true;
            platform::ThreadMessage m;
            while (platform::GetThreadMessage(m)) {
                UploadStepTicket ticket;
                if (m.message != WM_ZOL_DEVICE_REQUEST || !DecodeUploadStepTicket(m.payload, ticket))
                    continue;
                codes.push_back(static_cast<int>(m.lParam));
                const int n = static_cast<int>(m.wParam);
                UploadStepOutcome outcome = UploadStepOutcome::kSkipped;
                if (UploadStepRuns(n, ticket)) outcome = serve_(n, ticket, static_cast<int>(m.lParam));
                if (outcome != UploadStepOutcome::kNone) ReportUploadStep(n, ticket, outcome);
            }
        });
        while (!ready) std::this_thread::yield();
    }
    ~FakeMainThread() {
        platform::PostThreadMessage(g_mainThreadId, platform::WM_QUIT, 0, 0);
        thread_.join();
        g_mainThreadId = saved_;
        g_kt310Connections.At(kConnection).uploadSteps = UploadStepState{};
    }

    std::vector<int> codes;  // read after the steps came back

private:
    Serve serve_;
    platform::ThreadId saved_{};
    std::thread thread_;
};

TEST(UploadSteps, TicketsSurviveTheirPayloadAndNothingElseIsOne) {
    UploadStepTicket back;
    const UploadStepTicket ticket{0x01020304u, 0xA0B0C0D0u};
    ASSERT_TRUE(DecodeUploadStepTicket(EncodeUploadStepTicket(ticket), back));
    EXPECT_EQ(back, ticket);
    for (const std::string& other : {std::string(), std::string("abc"), std::string(12, '\0'),
                                     EncodeUploadStepTicket({0, 1}), EncodeUploadStepTicket({1, 0})}) {
        EXPECT_FALSE(DecodeUploadStepTicket(other, back)) << other.size();
    }
}

// Each step's outcome is the one the main thread reported for that step.
TEST(UploadSteps, TheReceiverLearnsEachStepsOutcome) {
    FakeMainThread main([](int, const UploadStepTicket&, int code) {
        return code == 40 ? UploadStepOutcome::kFailed : UploadStepOutcome::kStored;
    });
    BeginUpload(kConnection);
    EXPECT_EQ(PostUploadStep(kConnection, 0, 38), UploadStepOutcome::kStored);
    EXPECT_EQ(PostUploadStep(kConnection, 0, 40), UploadStepOutcome::kFailed);
    EXPECT_EQ(PostUploadStep(kConnection, 0, 41), UploadStepOutcome::kStored);
    EndUpload(kConnection);
    EXPECT_EQ((std::vector<int>{38, 40, 41}), main.codes);
}

// After a failed step the rest of that upload does nothing; the next upload runs again.
TEST(UploadSteps, StepsOfAFailedUploadAreSkippedAndTheNextUploadRuns) {
    FakeMainThread main([](int n, const UploadStepTicket& ticket, int code) {
        if (code != 40) return UploadStepOutcome::kStored;
        MarkUploadFailed(n, ticket);
        return UploadStepOutcome::kFailed;
    });
    const std::uint32_t first = BeginUpload(kConnection);
    EXPECT_FALSE(UploadFailed(kConnection));
    EXPECT_EQ(PostUploadStep(kConnection, 0, 40), UploadStepOutcome::kFailed);
    EXPECT_TRUE(UploadFailed(kConnection));
    EXPECT_EQ(PostUploadStep(kConnection, 0, 41), UploadStepOutcome::kSkipped);
    EndUpload(kConnection);
    EXPECT_EQ(PostUploadStep(kConnection, 0, 41), UploadStepOutcome::kSkipped) << "no upload: nothing posted";

    const std::uint32_t second = BeginUpload(kConnection);
    EXPECT_NE(second, first);
    EXPECT_FALSE(UploadFailed(kConnection));
    EXPECT_EQ(PostUploadStep(kConnection, 0, 41), UploadStepOutcome::kStored);
    EndUpload(kConnection);
    EXPECT_EQ((std::vector<int>{40, 41, 41}), main.codes);
}

// A step that the main thread does not report within the limit comes back as such, and its late
// report is not taken for the outcome of the step after it.
TEST(UploadSteps, AStepWithoutOutcomeEndsItsWaitAndALateReportIsNotTheNextOne) {
    static std::atomic<int> served{0};
    static UploadStepTicket held{};
    served = 0;
    FakeMainThread main([](int, const UploadStepTicket& ticket, int code) {
        ++served;
        if (code == 38) {
            held = ticket;
            return UploadStepOutcome::kNone;  // reported late, below
        }
        return UploadStepOutcome::kStored;
    });
    platform::ScopedEnvironment shortWait(
        [](platform::Environment& e) { e.uploads.stepOutcomeLimitMs = 50; });
    BeginUpload(kConnection);
    EXPECT_EQ(PostUploadStep(kConnection, 0, 38), UploadStepOutcome::kNoOutcome);
    // The first step's outcome arrives now, before the second step is served.
    ReportUploadStep(kConnection, held, UploadStepOutcome::kFailed);
    EXPECT_EQ(PostUploadStep(kConnection, 0, 39), UploadStepOutcome::kStored);
    EndUpload(kConnection);
    EXPECT_EQ(served.load(), 2);
}

TEST(UploadSteps, AStepTheQueueRefusesIsNotPosted) {
    const platform::ThreadId saved = g_mainThreadId.load();
    g_mainThreadId = 0;  // no queue to post to
    BeginUpload(kConnection);
    EXPECT_EQ(PostUploadStep(kConnection, 0, 52), UploadStepOutcome::kNotPosted);
    EndUpload(kConnection);
    g_mainThreadId = saved;
    g_kt310Connections.At(kConnection).uploadSteps = UploadStepState{};
}

}  // namespace
