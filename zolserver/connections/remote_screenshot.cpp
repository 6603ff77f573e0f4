#include "connections/remote_screenshot.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

constexpr char kModelReply[] = "0290RMODelname.";
constexpr int kModelReplyLength = 15;
constexpr char kCountRequest[] = "1010SCREen:IMAGe:BMP:PACKsum?";
constexpr char kCountReply[] = "1010SCREen:IMAGe:BMP:PACKsum.";
constexpr int kCountReplyLength = 29;
constexpr char kPacketRequest[] = "1020SCREen:IMAGe:BMP:DATAs?";
constexpr char kPacketReply[] = "1020SCREen:IMAGe:BMP:DATAs.";
constexpr int kPacketLengthAt = 31;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(const char* text, int count, const char* prefix) {
    const int n = static_cast<int>(std::strlen(prefix));
    if (count < n) return false;
    for (int i = 0; i < n; ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    }
    return true;
}

bool EqualsIgnoringCase(const std::string& text, const char* word) {
    return text.size() == std::strlen(word) &&
           StartsWithIgnoringCase(text.data(), static_cast<int>(text.size()), word);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Leading zeros skipped, then at most 8 hexadecimal digits; 0 for none.
std::uint32_t HexValue(const char* text, int count) {
    int i = 0;
    while (i < count && text[i] == '0') ++i;
    std::uint32_t value = 0;
    for (int digits = 0; i < count && digits < 8; ++i, ++digits) {
        const int d = HexDigit(text[i]);
        if (d < 0) break;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

// The text of a receive ends at its first NUL.
int TextLength(const char* bytes, int count) {
    const void* nul = std::memchr(bytes, '\0', static_cast<std::size_t>(count));
    return nul == nullptr ? count : static_cast<int>(static_cast<const char*>(nul) - bytes);
}

}  // namespace

ScreenModelGroup ScreenModelGroupOf(const std::string& model) {
    static const char* const kGroupA[] = {"VQ71", "VQ71L", "GW415", "GW435", "GW435L", "GW435H", "GD435"};
    static const char* const kGroupB[] = {"GW52X", "GW520"};
    for (const char* m : kGroupA) {
        if (EqualsIgnoringCase(model, m)) return ScreenModelGroup::kA;
    }
    for (const char* m : kGroupB) {
        if (EqualsIgnoringCase(model, m)) return ScreenModelGroup::kB;
    }
    return ScreenModelGroup::kNone;
}

ScreenshotTransfer::ScreenshotTransfer()
    : packet_(new unsigned char[kScreenPacketBytes]()),
      groupA_(new unsigned char[kScreenGroupABytes]()),
      groupB_(new unsigned char[kScreenGroupBBytes]()) {}

void ScreenshotTransfer::SetPacketRequest(std::int32_t index) {
    // Four lower-case digits at least, more above ffff; the NUL goes out with the text.
    const int n =
        std::snprintf(request_, sizeof request_, "%s%04x", kPacketRequest, static_cast<unsigned>(index));
    requestLength_ = n + 1;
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
            unsigned char* image = group == ScreenModelGroup::kA ? groupA_.get() : groupB_.get();
            const long long size = group == ScreenModelGroup::kA ? kScreenGroupABytes : kScreenGroupBBytes;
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

// The image encoders and the confined storage are not in this build: the screenshot is not saved,
// and the Web client hears so.
bool SaveRemoteScreenshot(const ScreenshotTransfer& transfer, const std::string&) {
    WriteLog("ZolServer 远程网络设备截屏(%s)文件保存功能不可用,文件未保存...", transfer.Model().c_str());
    return false;
}
