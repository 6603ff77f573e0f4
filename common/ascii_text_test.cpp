#include "common/ascii_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(AsciiText, OnlyTheLettersAToZFoldTheirCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Upgrade", "uPGRADE", true},
        {"Sec-WebSocket-Key", "sec-websocket-key", true},
        {"", "", true},
        {"install", "instal", false},
        // Pairs 0x20 apart that are not letters.
        {"[", "{", false},
        {"@", "`", false},
        {"^", "~", false},
        // Bytes of other code pages are compared as they are: UTF-8 "é" and "É", GBK lead bytes.
        {"\xC3\xA9", "\xC3\x89", false},
        {"\xD6\xD0", "\xD6\xD0", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(AsciiText, LowerCasingLeavesEveryOtherByte) {
    std::string text = "/AGENT?Target=1.2.3.4:80&Encoding=HexText[\xC3\x89]";
    LowerAsciiInPlace(text);
    EXPECT_EQ(text, "/agent?target=1.2.3.4:80&encoding=hextext[\xC3\x89]");
}

TEST(AsciiText, TrimTakesOnlyTheCharactersItIsGiven) {
    struct Case {
        std::string_view text, characters, trimmed;
    };
    const Case cases[] = {
        {"  websocket\t", kAsciiBlanks, "websocket"},
        {"keep-alive, Upgrade", kAsciiBlanks, "keep-alive, Upgrade"},
        {" a b ", kAsciiBlanks, "a b"},
        {" \t ", kAsciiBlanks, ""},
        {"", kAsciiBlanks, ""},
        {"8888\r", kAsciiBlanks, "8888\r"},
        {" Port = 8888\r\n", kAsciiBlanksAndLineEnds, "Port = 8888"},
        {"\v8888\f", kAsciiBlanksAndLineEnds, "\v8888\f"},
    };
    for (const Case& c : cases) EXPECT_EQ(TrimAscii(c.text, c.characters), c.trimmed) << c.text;
}

}  // namespace
}  // namespace common
