// The screenshot exchange of a remote network device: after the Web client's model-name query the
// connection's thread asks the device itself for the packet count and then for each packet of raw
// pixels, which it collects into the buffer of the model's group. A model or count reply is one
// receive; a packet reply is assembled by its length from as many receives as the segments make.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connections/netport/screenshot_storage.h"

constexpr int kScreenPacketHeaderBytes = 35;
constexpr int kScreenPacketDataBytes = 1024;
constexpr int kScreenPacketBytes = kScreenPacketHeaderBytes + kScreenPacketDataBytes;

// What the thread does after a reply.
enum class ScreenStep {
    kNone,           // the reply is dropped, nothing is sent or answered
    kSendRequest,    // send Request() on the device socket; when it fails, Failed()
    kAnswerFailure,  // answer "#110" to the Web client
    kImageComplete,  // the image of Model() is collected: save it and answer
    kPartial,        // a packet reply is not whole yet: wait for the rest of it
};

class ScreenshotTransfer {
public:
    ScreenshotTransfer();

    // One receive from the device (its bytes, NUL after them) while the NETPORT's command is a
    // screen print.
    ScreenStep OnReply(const char* bytes, int count);
    // The request of kSendRequest could not be sent: the answer is "#110".
    ScreenStep Failed();

    const char* Request() const { return request_; }
    int RequestLength() const { return requestLength_; }
    const std::string& Model() const { return model_; }
    ScreenModelGroup Group() const { return ScreenModelGroupOf(model_); }
    std::int32_t PacketCount() const { return packetCount_; }
    std::int32_t PacketIndex() const { return packetIndex_; }
    // The raw pixels collected for each group; there once a model reply was taken.
    const std::uint8_t* GroupA() const { return buffers_->groupA.data(); }
    const std::uint8_t* GroupB() const { return buffers_->groupB.data(); }
    ScreenshotBuffers& Buffers() { return *buffers_; }

private:
    void SetPacketRequest(std::int32_t index);

    std::string model_;
    std::int32_t packetCount_ = 0;
    std::int32_t packetIndex_ = 0;
    char request_[64]{};
    int requestLength_ = 0;
    std::unique_ptr<unsigned char[]> packet_;
    int held_ = 0;  // bytes of a packet reply in packet_ so far
    std::unique_ptr<ScreenshotBuffers> buffers_;
};

// Arranges and saves the collected image under `path` (system code page); false when it was not
// saved.
bool SaveRemoteScreenshot(ScreenshotTransfer& transfer, const std::string& path);
