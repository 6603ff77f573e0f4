// The grammar of the relay's request resource: "/agent?target=<IPv4>:<port>&encoding=<name>".
#pragma once

#include <cstdint>
#include <string>

// Which side a relay record belongs to and, for a target, how its bytes are framed for the browser.
// The value 0 marks the browser side; the URI grammar yields only 1 to 3.
enum RelayEncoding : std::int32_t {
    RelayBrowserSide = 0,
    RelayText = 1,
    RelayBinary = 2,
    RelayHexText = 3,
};

// Checks `resource` (matched without regard to ASCII case) and extracts the target and the encoding.
// Returns 1 when accepted, 0 when refused; after 0 the out values are not to be used. `encoding` is
// written only by an "encoding=" parameter, so the caller presets the default (RelayText). The host is
// the text before the first ':' and must be four decimal parts of at most 255 each (leading zeros are
// decimal: "010" is ten); every shorter, octal, hexadecimal or single-number form is refused, and so
// are 0.0.0.0 (on Linux it reaches this machine's own services) and 255.255.255.255. The port is all
// the rest of the parameter: one to five decimal digits, 1 to 65535. A resource names one target: a
// second "target=" refuses it.
int ParseRelayUri(std::string resource, std::string& host, std::uint16_t& port, RelayEncoding& encoding);
