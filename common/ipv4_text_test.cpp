#include "common/ipv4_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* text;
    bool accepted;
    std::uint32_t address;  // when accepted
};

const Case kCases[] = {
    {"127.0.0.1", true, 0x7F000001},
    {"0.0.0.0", true, 0},
    {"255.255.255.255", true, 0xFFFFFFFF},
    {"10.20.30.40", true, 0x0A141E28},
    // Leading zeros are decimal digits: never octal.
    {"010.000.000.001", true, 0x0A000001},
    {"127.0.0.010", true, 0x7F00000A},
    {"001.002.003.004", true, 0x01020304},
    // What inet_aton takes besides, each of them a way round a filter that reads dotted decimal.
    {"127.1", false, 0},
    {"127.0.1", false, 0},
    {"1.2.3", false, 0},
    {"0177.0.0.1", false, 0},
    {"0x7f.0.0.1", false, 0},
    {"0X7F.0.0.1", false, 0},
    {"2130706433", false, 0},
    {"0x7f000001", false, 0},
    {"127.0.0.1 ", false, 0},
    {"127.0.0.1 junk", false, 0},
    // Anything else that is not four decimal parts of at most 255.
    {"1.2.3:80", false, 0},
    {"1.2.3.4.5", false, 0},
    {"1.2.3.4.", false, 0},
    {".1.2.3.4", false, 0},
    {"1..2.3", false, 0},
    {"256.1.1.1", false, 0},
    {"1.2.3.0004", false, 0},
    {"1.2.3.-4", false, 0},
    {"+1.2.3.4", false, 0},
    {" 1.2.3.4", false, 0},
    {"1.2.3.4\n", false, 0},
    {"a.b.c.d", false, 0},
    {"", false, 0},
    {"localhost", false, 0},
};

TEST(ParseDottedIpv4, Table) {
    for (const Case& c : kCases) {
        std::uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(common::ParseDottedIpv4(std::string_view(c.text), &address), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(address, c.address) << c.text;
        } else {
            EXPECT_EQ(address, 0xDEADBEEF) << c.text << ": a refused text leaves the address alone";
        }
        const std::string narrow(c.text);
        const std::u16string wide(narrow.begin(), narrow.end());
        EXPECT_EQ(common::ParseDottedIpv4(std::u16string_view(wide)), c.accepted) << c.text;
    }
}

TEST(ParseDottedIpv4, NulAndWideCharactersAreRefused) {
    EXPECT_FALSE(common::ParseDottedIpv4(std::string_view("1.2.3.4\0", 8)));
    EXPECT_FALSE(common::ParseDottedIpv4(std::string_view("1.2\0.3.4", 8)));
    EXPECT_FALSE(common::ParseDottedIpv4(std::u16string_view(u"1.2.3.４")));  // a full-width digit
    EXPECT_FALSE(common::ParseDottedIpv4(std::u16string_view(u"1.2.3.4\u0100")));
}

}  // namespace
