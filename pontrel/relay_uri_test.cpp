/*
 * Checks which request resources ParseRelayUri accepts and what it extracts from them. A table
 * holds a resource, the expected result and the expected host, port and encoding in each row, and
 * one loop runs them all with fresh out values. Two separate tests cover what the table cannot
 * express: a preset encoding other than text, and a resource with a NUL inside.
 */
#include "relay_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In rows with result 0 the last three values are fillers and are not compared.
struct UriCase {
    const char* resource;
    int result;
    const char* host;  // for accepted resources
    std::uint16_t port;
    RelayEncoding encoding;
};

// The caller presets the encoding to text; the host comes back lower-cased.
const UriCase kCases[] = {
    {"/agent?target=10.0.0.5:23", 1, "10.0.0.5", 23, RelayText},
    {"/AGENT?TARGET=10.0.0.5:23&ENCODING=BINARY", 1, "10.0.0.5", 23, RelayBinary},
    {"/agent?target=10.0.0.5:23&encoding=hextext", 1, "10.0.0.5", 23, RelayHexText},
    {"/agent?encoding=binary&target=10.0.0.5:23", 1, "10.0.0.5", 23, RelayBinary},
    {"/agent?&&target=10.0.0.5:23&&foo=bar&", 1, "10.0.0.5", 23, RelayText},
    // One target only: a second one, good or bad, refuses the resource.
    {"/agent?target=10.0.0.5:23&target=10.0.0.6:24", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23&target=10.0.0.5:23", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23&encoding=binary&target=10.0.0.6:24", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23&target=10.0.0.6", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23&encoding=binary&encoding=text", 1, "10.0.0.5", 23, RelayText},
    {"/agent?target=10.0.0.5:23&encoding=utf8", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23&encoding=", 0, "", 0, RelayText},
    // The port is decimal digits and nothing else.
    {"/agent?target=10.0.0.5:23;encoding=binary", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:80abc", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:8080:1", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:+23", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5: 23", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23 ", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:0x17", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:1", 1, "10.0.0.5", 1, RelayText},
    {"/agent?target=10.0.0.5:00023", 1, "10.0.0.5", 23, RelayText},
    {"/agent?target=10.0.0.5:000023", 0, "", 0, RelayText},
    // The target is four decimal parts and nothing else: what inet_aton also reads is refused.
    {"/agent?target=10.1:80", 0, "", 0, RelayText},
    {"/agent?target=127.1:80", 0, "", 0, RelayText},
    {"/agent?target=127.0.1:80", 0, "", 0, RelayText},
    {"/agent?target=1.2.3:80", 0, "", 0, RelayText},
    {"/agent?target=0177.0.0.1:80", 0, "", 0, RelayText},
    {"/agent?target=0x7f.0.0.1:80", 0, "", 0, RelayText},
    {"/agent?target=2130706433:80", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.256:80", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5 :80", 0, "", 0, RelayText},
    {"/agent?target= 10.0.0.5:80", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5.6:80", 0, "", 0, RelayText},
    // Leading zeros are decimal digits (at most three to a part).
    {"/agent?target=010.000.000.005:80", 1, "010.000.000.005", 80, RelayText},
    {"/agent?target=0010.0.0.5:80", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:65534", 1, "10.0.0.5", 65534, RelayText},
    {"/agent?target=10.0.0.5:65535", 1, "10.0.0.5", 65535, RelayText},
    // Beyond 16 bits, or with a sign, no port is some other port by its low bits.
    {"/agent?target=10.0.0.5:65536", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:65559", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:70000", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:99999999999", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:-1", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:-65513", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:0", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5%3a23", 0, "", 0, RelayText},
    {"/agent?target=:23", 0, "", 0, RelayText},
    {"/agent?target=printer:23", 0, "", 0, RelayText},
    {"/agent?target=255.255.255.255:23", 0, "", 0, RelayText},
    {"/agent?target=[::1]:23", 0, "", 0, RelayText},
    {"/agent?xtarget=10.0.0.5:23", 0, "", 0, RelayText},
    {"/agent?encoding=binary", 0, "", 0, RelayText},
    {"/agent?", 0, "", 0, RelayText},
    {"/agent", 0, "", 0, RelayText},
    {"/x/agent?target=10.0.0.5:23", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:4294967297", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:-2147483648", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5: +23", 0, "", 0, RelayText},
    // Every spelling of 0.0.0.0 would reach this machine's own services.
    {"/agent?target=0.0.0.0:23", 0, "", 0, RelayText},
    {"/agent?target=000.000.000.000:23", 0, "", 0, RelayText},
    {"/agent?target=0:23", 0, "", 0, RelayText},
    {"/agent?target=0.0:23", 0, "", 0, RelayText},
    {"/agent?target=0x0:23", 0, "", 0, RelayText},
    {"/agent?target=0.0.0.1:23", 1, "0.0.0.1", 23, RelayText},
    {"/agent?target=127.0.0.1:23", 1, "127.0.0.1", 23, RelayText},
    {"/agent?target=0X7F.1:23", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23&encoding=binary&target=0.0.0.0:23", 0, "", 0, RelayText},
    {"/agent?encoding=binary&target=10.0.0.5:23&encoding=bogus", 0, "", 0, RelayText},
    {"/agent?encoding =binary&target=10.0.0.5:23", 1, "10.0.0.5", 23, RelayText},
    {"/agent?target=10.0.0.5:23#frag", 0, "", 0, RelayText},
    {"/agent?target=10.0.0.5:23&x=#frag", 1, "10.0.0.5", 23, RelayText},
    {"/agent?target=10.0.0.5:23&encoding=text#frag", 0, "", 0, RelayText},
};

TEST(ParseRelayUri, Table) {
    for (const auto& c : kCases) {
        // No accepted row expects this host or port 7, so a parser that accepts without writing
        // them fails the comparison.
        std::string host = "unset";
        std::uint16_t port = 7;
        // Set anew for each row, because the parser writes it only for an encoding parameter;
        // otherwise a binary row would carry over into the next.
        RelayEncoding encoding = RelayText;
        const int result = ParseRelayUri(c.resource, host, port, encoding);
        EXPECT_EQ(result, c.result) << c.resource;
        if (result == 1 && c.result == 1) {
            EXPECT_EQ(host, c.host) << c.resource;
            EXPECT_EQ(port, c.port) << c.resource;
            EXPECT_EQ(encoding, c.encoding) << c.resource;
        }
    }
}

TEST(ParseRelayUri, LeavesCallersResourceAndUnsetEncodingAlone) {
    const std::string resource = "/Agent?Target=10.0.0.5:23";
    std::string host;
    std::uint16_t port = 0;
    // Differs from the usual preset of text, so a parser that wrote a default of its own would be
    // noticed.
    RelayEncoding encoding = RelayHexText;
    ASSERT_EQ(ParseRelayUri(resource, host, port, encoding), 1);
    // The parser lowers the case of its own copy; the capitals here would show a change to the
    // caller's string.
    EXPECT_EQ(resource, "/Agent?Target=10.0.0.5:23");
    EXPECT_EQ(encoding, RelayHexText) << "without an encoding parameter the caller's value stays";
}

TEST(ParseRelayUri, HostWithEmbeddedNulIsRefused) {
    // The length is given because a plain literal would end at the NUL, leaving no colon, and
    // would be refused for that instead. The 27 characters are 22 up to the address's end, the
    // NUL, and "x:23".
    const std::string resource("/agent?target=10.0.0.5\0x:23", 27);
    std::string host;
    std::uint16_t port = 0;
    RelayEncoding encoding = RelayText;
    // The port 23 is valid, so the refusal comes from the host, whose ten characters a C string
    // reader would take for 10.0.0.5.
    EXPECT_EQ(ParseRelayUri(resource, host, port, encoding), 0);
}

}  // namespace
