#include "connections/remote_screenshot.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "common/ascii_text.h"
#include "core/log.h"
#include "platform/codepage.h"

namespace {

constexpr char kModelReply[] = "0290RMODelname.";
constexpr int kModelReplyLength = 15;
constexpr char kCountRequest[] = "1010SCREen:IMAGe:BMP:PACKsum?";
constexpr char kCountReply[] = "1010SCREen:IMAGe:BMP:PACKsum.";
constexpr int kCountReplyLength = 29;
constexpr char kPacketRequest[] = "1020SCREen:IMAGe:BMP:DATAs?";
constexpr char kPacketReply[] = "1020SCREen:IMAGe:BMP:DATAs.";
constexpr int kPacketLengthAt = 31;

bool StartsWithIgnoringCase(const char* text, int count, std::string_view prefix) {
    return count >= static_cast<int>(prefix.size()) &&
           common::EqualsIgnoringAsciiCase(std::string_view(text, prefix.size()), prefix);
}

// A number text of the protocol, read in the system code page.
std::uint32_t HexValue(const char* text, int count) {
    return Cwexmoor::HexTextToNumber(
        platform::GbkToUtf16Lossy(std::string_view(text, static_cast<std::size_t>(count))));
}

// The text of a receive ends at its first NUL.
int TextLength(const char* bytes, int count) {
    const void* nul = std::memchr(bytes, '\0', static_cast<std::size_t>(count));
    return nul == nullptr ? count : static_cast<int>(static_cast<const char*>(nul) - bytes);
}

}  // namespace

ScreenshotTransfer::ScreenshotTransfer()
    : packet_(new unsigned char[kScreenPacketBytes]()) {}

void ScreenshotTransfer::SetPacketRequest(std::int32_t index) {
    // Four lower-case digits at least, more above ffff; the NUL goes out with the text.
    constexpr std::size_t prefix = sizeof kPacketRequest - 1;
    std::memcpy(request_, kPacketRequest, prefix);
    Cwexmoor::FormatZeroPadded(index, 16, 4, std::span<char>(request_ + prefix, sizeof request_ - prefix));
    requestLength_ = static_cast<int>(prefix + std::strlen(request_ + prefix) + 1);
}

ScreenStep ScreenshotTransfer::Failed() {
    packetIndex_ = 0;
    return ScreenStep::kAnswerFailure;
}

ScreenStep ScreenshotTransfer::OnReply(const char* bytes, int count) {
    const int textLength = TextLength(bytes, count);
    if (StartsWithIgnoringCase(bytes, textLength, kModelReply)) {
        const std::string model(bytes + kModelReplyLength,
                                static_cast<std::size_t>(textLength - kModelReplyLength));
        if (ScreenModelGroupOf(model) == ScreenModelGroup::kNone) return ScreenStep::kAnswerFailure;
        model_ = model;
        // The image buffers (2 MB) are made for the first screenshot of the connection, not for
        // every device connected; later screenshots reuse them.
        if (!buffers_) buffers_ = std::make_unique<ScreenshotBuffers>();
        std::memcpy(request_, kCountRequest, sizeof kCountRequest);
        requestLength_ = sizeof kCountRequest;
        return ScreenStep::kSendRequest;
    }
    if (StartsWithIgnoringCase(bytes, textLength, kCountReply)) {
        packetCount_ =
            static_cast<std::int32_t>(HexValue(bytes + kCountReplyLength, textLength - kCountReplyLength));
        packetIndex_ = 0;
        SetPacketRequest(0);
        return ScreenStep::kSendRequest;
    }
    if (!StartsWithIgnoringCase(bytes, textLength, kPacketReply)) return ScreenStep::kNone;
    if (packetIndex_ >= packetCount_) {
        packetIndex_ = 0;
        return Group() == ScreenModelGroup::kNone ? ScreenStep::kNone : ScreenStep::kImageComplete;
    }
    const ScreenModelGroup group = Group();
    if (group != ScreenModelGroup::kNone) {
        const int copied = count < kScreenPacketBytes ? count : kScreenPacketBytes;
        std::memset(packet_.get(), 0, kScreenPacketBytes);
        std::memcpy(packet_.get(), bytes, static_cast<std::size_t>(copied));
        const int length = copied >= kScreenPacketHeaderBytes
                               ? static_cast<int>(HexValue(
                                     reinterpret_cast<const char*>(packet_.get()) + kPacketLengthAt, 4))
                               : 0;
        if (length > 0) {
            std::uint8_t* image =
                group == ScreenModelGroup::kA ? buffers_->groupA.data() : buffers_->groupB.data();
            const long long size =
                static_cast<long long>(group == ScreenModelGroup::kA ? kGroupARawBytes : kGroupBRawBytes);
            const long long offset = static_cast<long long>(packetIndex_) * length;
            // Data the device did not send, or that would pass the image's end, is never copied:
            // the transfer ends with the failure answer.
            if (length > copied - kScreenPacketHeaderBytes || offset + length > size) {
                WriteLog("ZolServer 远程网络设备截屏数据包(%d)长度(%d)异常...", packetIndex_, length);
                packetIndex_ = 0;
                return ScreenStep::kAnswerFailure;
            }
            std::memcpy(image + offset, packet_.get() + kScreenPacketHeaderBytes,
                        static_cast<std::size_t>(length));
        }
    }
    ++packetIndex_;
    SetPacketRequest(packetIndex_);
    return ScreenStep::kSendRequest;
}

bool SaveRemoteScreenshot(ScreenshotTransfer& transfer, const std::string& path) {
    const std::span<const std::uint8_t> pixels =
        ArrangeScreenshotPixels(transfer.Model(), transfer.PacketCount(), transfer.Buffers());
    return !pixels.empty() && SaveScreenshot(path, transfer.Model(), pixels, transfer.PacketCount());
}
