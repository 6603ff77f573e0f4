#include "relay_uri.h"

#include <netinet/in.h>

#include <climits>
#include <cstdint>
#include <string_view>

#include "common/ascii_text.h"
#include "common/ipv4_text.h"

namespace {

constexpr std::string_view kPrefix = "/agent?";
constexpr std::string_view kTarget = "target=";
constexpr std::string_view kEncoding = "encoding=";

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// atoi as the relay has always read ports: blanks, a sign, digits up to the first other character,
// saturating at the signed 32-bit range (glibc's atoi does not saturate there on 64-bit).
std::int32_t ReadDecimal32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<std::int64_t>(INT32_MAX) + 1) break;  // saturated either way
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// One "target=" value: host ':' port. Refuses what cannot be connected to, and every spelling of
// an address but four decimal parts, so that the address relayed to is the one a reader of the
// dotted text sees.
bool ParseTarget(std::string_view value, std::string& host, std::uint16_t& port) {
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    host.assign(value.substr(0, colon));
    port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(ReadDecimal32(value.substr(colon + 1))));
    std::uint32_t address = 0;
    if (!common::ParseDottedIpv4(host, &address)) return false;
    // 0.0.0.0 is this machine's own services on Linux, never a target; the broadcast address is
    // none either.
    if (address == INADDR_ANY || address == INADDR_BROADCAST) return false;
    return port != 0 && port != 0xFFFF;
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
            if (!ParseTarget(parameter.substr(kTarget.size()), host, port)) return 0;
            targetAccepted = true;
        } else if (parameter.starts_with(kEncoding)) {
            if (!ParseEncoding(parameter.substr(kEncoding.size()), encoding)) return 0;
        }
    }
    return targetAccepted ? 1 : 0;
}
