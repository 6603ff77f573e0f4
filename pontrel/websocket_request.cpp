#include "websocket_request.h"

#include <string_view>

#include "common/ascii_text.h"

namespace {

using common::EqualsIgnoringAsciiCase;
using common::TrimAscii;

// A comma-separated header value such as "keep-alive, Upgrade" holds `token` (any case).
bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = TrimAscii(list.substr(0, comma));
        if (EqualsIgnoringAsciiCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::string_view FirstListToken(std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = TrimAscii(list.substr(0, comma));
        if (!item.empty()) return item;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return {};
}

namespace {

bool IsSupportedVersion(std::string_view version) {
    for (std::string_view v : {"13", "8", "7", "6", "5", "4"}) {
        if (version == v) return true;
    }
    return false;
}

bool HasBlank(const std::string& key) { return key.find(' ') != std::string::npos; }

constexpr int kBadRequest = 400;
constexpr int kUpgradeRequired = 426;

}  // namespace

void WebSocketRequestInfo::Reset() {
    strHttpVersion.clear();
    strResource.clear();
    strHost.clear();
    strOrigin.clear();
    strUpgrade.clear();
    strConnection.clear();
    strKey.clear();
    strKey1.clear();
    strKey2.clear();
    byKey3.fill(0);
    strVersion.clear();
    strProtocol.clear();
    mapOtherHeaders.clear();
}

int ReadWebSocketRequest(const std::uint8_t* text, std::size_t length, WebSocketRequestInfo& info) {
    info.Reset();
    const std::string_view block(reinterpret_cast<const char*>(text), length);
    if (block.find('\0') != std::string_view::npos) return kBadRequest;

    std::size_t lineEnd = block.find("\r\n");
    if (lineEnd == std::string_view::npos) return kBadRequest;
    const std::string_view requestLine = block.substr(0, lineEnd);
    const std::size_t lastBlank = requestLine.rfind(' ');
    constexpr std::size_t kMethodLength = 4;  // "GET "
    if (!requestLine.starts_with("GET ") || lastBlank < kMethodLength) return kBadRequest;
    info.strResource.assign(requestLine.substr(kMethodLength, lastBlank - kMethodLength));
    info.strHttpVersion.assign(requestLine.substr(lastBlank + 1));

    struct Known {
        std::string_view name;
        std::string WebSocketRequestInfo::*field;
    };
    static const Known kKnown[] = {
        {"Host", &WebSocketRequestInfo::strHost},
        {"Origin", &WebSocketRequestInfo::strOrigin},
        {"Upgrade", &WebSocketRequestInfo::strUpgrade},
        {"Connection", &WebSocketRequestInfo::strConnection},
        {"Sec-WebSocket-Key", &WebSocketRequestInfo::strKey},
        {"Sec-WebSocket-Key1", &WebSocketRequestInfo::strKey1},
        {"Sec-WebSocket-Key2", &WebSocketRequestInfo::strKey2},
        {"Sec-WebSocket-Version", &WebSocketRequestInfo::strVersion},
        {"Sec-WebSocket-Protocol", &WebSocketRequestInfo::strProtocol},
    };
    std::size_t pos = lineEnd + 2;
    while (pos < block.size()) {
        lineEnd = block.find("\r\n", pos);
        if (lineEnd == std::string_view::npos) lineEnd = block.size();
        const std::string_view line = block.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // no name to file it under
        const std::string_view name = TrimAscii(line.substr(0, colon));
        const std::string_view value = TrimAscii(line.substr(colon + 1));
        bool known = false;
        for (const Known& k : kKnown) {
            if (EqualsIgnoringAsciiCase(name, k.name)) {
                (info.*k.field).assign(value);
                known = true;
                break;
            }
        }
        if (!known) info.mapOtherHeaders[std::string(name)] = std::string(value);
    }
    common::LowerAsciiInPlace(info.strUpgrade);

    if (!HasToken(info.strUpgrade, "websocket") || !HasToken(info.strConnection, "upgrade"))
        return kBadRequest;
    if (info.IsRfc6455()) {
        if (!IsSupportedVersion(info.strVersion)) return kUpgradeRequired;
        if (info.strKey.empty()) return kBadRequest;
    } else if (!HasBlank(info.strKey1) || !HasBlank(info.strKey2)) {
        // Neither a version nor both hixie-76 keys: no answer could prove the request was read.
        return kBadRequest;
    }
    return 0;
}
