#include "relay_uri.h"

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "common/ascii_text.h"
#include "common/ipv4_text.h"

namespace {

constexpr std::string_view kPrefix = "/agent?";
constexpr std::string_view kTarget = "target=";
constexpr std::string_view kEncoding = "encoding=";

// The port: one to five decimal digits and nothing else, 1 to 65535. Signs, blanks, trailing text
// and values beyond 16 bits are refused rather than read into some other port.
bool ParsePort(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 0xFFFF) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// One "target=" value: host ':' port. Refuses what cannot be connected to, and every spelling of
// an address but four decimal parts, so that the address relayed to is the one a reader of the
// dotted text sees.
bool ParseTarget(std::string_view value, std::string& host, std::uint16_t& port) {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    host.assign(value.substr(0, colon));
    if (!ParsePort(value.substr(colon + 1), port)) return false;
    std::uint32_t address = 0;
    if (!common::ParseDottedIpv4(host, &address)) return false;
    // 0.0.0.0 is this machine's own services on Linux, never a target; the broadcast address is
    // none either.
    return address != INADDR_ANY && address != INADDR_BROADCAST;
}

bool ParseEncoding(std::string_view value, RelayEncoding& encoding) {
    if (value == "binary") {
        encoding = RelayBinary;
    } else if (value == "text") {
        encoding = RelayText;
    } else if (value == "hextext") {
        encoding = RelayHexText;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int ParseRelayUri(std::string resource, std::string& host, std::uint16_t& port, RelayEncoding& encoding) {
    common::LowerAsciiInPlace(resource);
    const std::string_view text(resource);
    if (!text.starts_with(kPrefix)) return 0;
    bool targetAccepted = false;
    std::size_t pos = kPrefix.size();
    while (pos < text.size()) {
        if (text[pos] == '&') {
            ++pos;
            continue;
        }
        std::size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view parameter = text.substr(pos, end - pos);
        pos = end;
        if (parameter.starts_with(kTarget)) {
            // One target: with two, the one connected to would not be the one a reader of the
            // request sees.
            if (targetAccepted || !ParseTarget(parameter.substr(kTarget.size()), host, port)) return 0;
            targetAccepted = true;
        } else if (parameter.starts_with(kEncoding)) {
            if (!ParseEncoding(parameter.substr(kEncoding.size()), encoding)) return 0;
        }
    }
    return targetAccepted ? 1 : 0;
}
