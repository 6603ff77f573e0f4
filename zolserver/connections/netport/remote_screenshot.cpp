#include "connections/netport/remote_screenshot.h"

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

ScreenshotTransfer::ScreenshotTransfer() : packet_(new unsigned char[kScreenPacketBytes]()) {}

void ScreenshotTransfer::SetPacketRequest(std::int32_t index) {
    // Four lower-case digits at least, more above ffff; the NUL goes out with the text.
    constexpr std::size_t prefix = sizeof kPacketRequest - 1;
    std::memcpy(request_, kPacketRequest, prefix);
    Cwexmoor::FormatZeroPadded(index, 16, 4, std::span<char>(request_ + prefix, sizeof request_ - prefix));
    requestLength_ = static_cast<int>(prefix + std::strlen(request_ + prefix) + 1);
}

ScreenStep ScreenshotTransfer::Failed() {
    packetIndex_ = 0;
    held_ = 0;
    return ScreenStep::kAnswerFailure;
}

namespace {

constexpr int kPacketReplyLength = sizeof kPacketReply - 1;

// The packet count that the image of a model's group takes: a count announced otherwise would
// leave the image part blank or write past it.
bool CountFitsGroup(ScreenModelGroup group, std::uint32_t count) {
    switch (group) {
        case ScreenModelGroup::kA:
            return count == kGroupARawBytes / kScreenPacketDataBytes;
        case ScreenModelGroup::kB:
            return count == kScreenshotPacketsSmall || count == kScreenshotPacketsLarge;
        default:
            return false;
    }
}

}  // namespace

ScreenStep ScreenshotTransfer::OnReply(const char* bytes, int count) {
    if (held_ == 0) {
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
            const std::uint32_t announced =
                HexValue(bytes + kCountReplyLength, textLength - kCountReplyLength);
            packetIndex_ = 0;
            if (!CountFitsGroup(Group(), announced)) {
                WriteLog("ZolServer 远程网络设备截屏数据包数(%u)与设备型号(%s)的图像大小不符...", announced,
                         model_.c_str());
                return ScreenStep::kAnswerFailure;
            }
            packetCount_ = static_cast<std::int32_t>(announced);
            SetPacketRequest(0);
            return ScreenStep::kSendRequest;
        }
        // A packet reply may come cut anywhere, even inside its leading text.
        const int compared = count < kPacketReplyLength ? count : kPacketReplyLength;
        if (!StartsWithIgnoringCase(bytes, compared, std::string_view(kPacketReply, compared))) {
            return ScreenStep::kNone;
        }
        std::memset(packet_.get(), 0, kScreenPacketBytes);
    }
    const int room = kScreenPacketBytes - held_;
    const int taken = count < room ? count : room;
    std::memcpy(packet_.get() + held_, bytes, static_cast<std::size_t>(taken));
    held_ += taken;
    const char* text = reinterpret_cast<const char*>(packet_.get());
    if (held_ < kPacketReplyLength) return ScreenStep::kPartial;
    if (!StartsWithIgnoringCase(text, held_, kPacketReply)) {
        held_ = 0;
        return ScreenStep::kNone;
    }
    if (held_ < kScreenPacketHeaderBytes) return ScreenStep::kPartial;
    if (packetIndex_ >= packetCount_) {
        // The reply to the request after the last packet completes the image; its data are not
        // used, and what is left of it is dropped with the other replies nobody waits for.
        held_ = 0;
        packetIndex_ = 0;
        return Group() == ScreenModelGroup::kNone ? ScreenStep::kNone : ScreenStep::kImageComplete;
    }
    const int length = static_cast<int>(HexValue(text + kPacketLengthAt, 4));
    if (length > kScreenPacketDataBytes) {
        WriteLog("ZolServer 远程网络设备截屏数据包(%d)长度(%d)异常...", packetIndex_, length);
        packetIndex_ = 0;
        held_ = 0;
        return ScreenStep::kAnswerFailure;
    }
    if (held_ < kScreenPacketHeaderBytes + length) return ScreenStep::kPartial;
    // Bytes after the packet in the same receive belong to no request.
    held_ = 0;
    const ScreenModelGroup group = Group();
    if (group != ScreenModelGroup::kNone && length > 0) {
        std::uint8_t* image =
            group == ScreenModelGroup::kA ? buffers_->groupA.data() : buffers_->groupB.data();
        const long long size =
            static_cast<long long>(group == ScreenModelGroup::kA ? kGroupARawBytes : kGroupBRawBytes);
        const long long offset = static_cast<long long>(packetIndex_) * length;
        // Data that would pass the image's end is never copied: the transfer ends with the
        // failure answer.
        if (offset + length > size) {
            WriteLog("ZolServer 远程网络设备截屏数据包(%d)长度(%d)异常...", packetIndex_, length);
            packetIndex_ = 0;
            return ScreenStep::kAnswerFailure;
        }
        std::memcpy(image + offset, packet_.get() + kScreenPacketHeaderBytes,
                    static_cast<std::size_t>(length));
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
