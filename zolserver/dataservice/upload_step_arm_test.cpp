#include "dataservice/upload_step_arm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connections/connection_tables.h"
#include "connections/upload_steps.h"
#include "core/main_thread.h"
#include "dataservice/handler_answers.h"
#include "protocol_harness.h"

namespace {

using testing_support::ProtocolHarness;
using testing_support::ReadBytes;

constexpr int kConnection = 9;

// What the kind's functions were asked, and what the store answers per code.
struct Calls {
    std::vector<int> stored;
    std::vector<int> dumped;
    int removals = 0;
    int failingCode = -1;
    bool removalWorks = true;
};
Calls g_calls;

const UploadStepKind kKind{
    [](int, int code) {
        g_calls.stored.push_back(code);
        return code != g_calls.failingCode;
    },
    [](int, int code) { g_calls.dumped.push_back(code); },
    [](int) {
        ++g_calls.removals;
        return g_calls.removalWorks;
    },
    53,
    54,
    52,
};

// Connection kConnection with a socket whose peer reads the answers, and one upload begun.
class UploadStepArm : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = Calls{};
        g_kt310Connections.Sockets().Set(kConnection, h.pair.server);
        upload = BeginUpload(kConnection);
    }
    void TearDown() override {
        g_kt310Connections.Sockets().Invalidate(kConnection);
        g_kt310Connections.At(kConnection).uploadSteps = UploadStepState{};
    }

    // Runs the step as the main thread does: the outcome it reports, or kNone.
    UploadStepOutcome Run(int code, UploadStepTicket ticket) {
        platform::ThreadMessage m;
        m.message = WM_ZOL_DEVICE_REQUEST;
        m.wParam = kConnection;
        m.lParam = static_cast<std::uint64_t>(code);
        m.payload = EncodeUploadStepTicket(ticket);
        RunUploadStep(kConnection, m, code, "测试上传", kKind);
        const UploadStepState& state = g_kt310Connections.At(kConnection).uploadSteps;
        if (state.reportedUpload.load() != ticket.upload || state.reportedStep.load() != ticket.step)
            return UploadStepOutcome::kNone;
        return static_cast<UploadStepOutcome>(state.reportedOutcome.load());
    }
    UploadStepOutcome Run(int code) { return Run(code, {upload, ++step}); }

    ProtocolHarness h;
    std::uint32_t upload = 0;
    std::uint32_t step = 0;
};

TEST_F(UploadStepArm, AGoodUploadIsAnsweredOnceByItsConfirmingStep) {
    for (int code : {52, 37, 38}) EXPECT_EQ(Run(code), UploadStepOutcome::kStored) << code;
    EXPECT_EQ(Run(54), UploadStepOutcome::kStored);
    EXPECT_EQ(ReadBytes(h.pair.client, 6), "#111\r\n");
    EXPECT_EQ((std::vector<int>{52, 37, 38, 54}), g_calls.stored);
    EXPECT_EQ(g_calls.removals, 0);
    EXPECT_TRUE(g_calls.dumped.empty());
}

// The failed step removes the whole upload and answers "#110"; the steps still queued behind it
// do nothing; the receiver's removal step still runs and answers nothing.
TEST_F(UploadStepArm, AFailedStepRemovesTheUploadAnswersOnceAndTheRestDoNothing) {
    g_calls.failingCode = 40;
    EXPECT_EQ(Run(52), UploadStepOutcome::kStored);
    EXPECT_EQ(Run(40), UploadStepOutcome::kFailed);
    EXPECT_TRUE(UploadFailed(kConnection));
    EXPECT_EQ(Run(41), UploadStepOutcome::kSkipped);
    EXPECT_EQ(Run(54), UploadStepOutcome::kSkipped);
    EXPECT_EQ(Run(53), UploadStepOutcome::kStored);
    EXPECT_EQ((std::vector<int>{52, 40}), g_calls.stored);
    EXPECT_EQ((std::vector<int>{40}), g_calls.dumped);
    EXPECT_EQ(g_calls.removals, 2);
    EXPECT_TRUE(h.Logged("操作数据库(TYPE_HISTORYCSV_ANALOGCHANNELTEST)异常失败..."));
    // A later answer is the marker: nothing came before it but the one "#110".
    SendConfirm(AnswerPeer::Kt310(kConnection), "测试上传", true);
    EXPECT_EQ(ReadBytes(h.pair.client, 12), "#110\r\n#111\r\n");
}

TEST_F(UploadStepArm, StepsOfAnEndedOrEarlierUploadDoNothing) {
    const std::uint32_t first = upload;
    EndUpload(kConnection);
    EXPECT_EQ(Run(38), UploadStepOutcome::kSkipped);
    upload = BeginUpload(kConnection);
    EXPECT_EQ(Run(38, {first, 7}), UploadStepOutcome::kSkipped);
    EXPECT_TRUE(g_calls.stored.empty());
    EXPECT_EQ(Run(54), UploadStepOutcome::kStored);
    EXPECT_EQ(ReadBytes(h.pair.client, 6), "#111\r\n");
}

TEST_F(UploadStepArm, ARemovalThatFailsIsReportedAndLogged) {
    g_calls.removalWorks = false;
    EXPECT_EQ(Run(53), UploadStepOutcome::kFailed);
    EXPECT_TRUE(h.Logged("操作数据库(TYPE_HISTORYCSV_DELETE)异常失败..."));
    g_calls.failingCode = 38;
    EXPECT_EQ(Run(38), UploadStepOutcome::kFailed);
    EXPECT_TRUE(h.Logged("删除上传失败的历史记录数据异常失败..."));
    EXPECT_EQ(ReadBytes(h.pair.client, 6), "#110\r\n");
}

TEST_F(UploadStepArm, AMessageWithoutTicketIsDroppedUnanswered) {
    platform::ThreadMessage m;
    m.message = WM_ZOL_DEVICE_REQUEST;
    m.wParam = kConnection;
    m.lParam = 38;
    RunUploadStep(kConnection, m, 38, "测试上传", kKind);
    EXPECT_TRUE(g_calls.stored.empty());
    EXPECT_TRUE(h.Logged("收到不属于任何历史记录上传的数据库操作请求,请求被丢弃..."));
    EXPECT_EQ(Run(54), UploadStepOutcome::kStored);
    EXPECT_EQ(ReadBytes(h.pair.client, 6), "#111\r\n");
}

}  // namespace
