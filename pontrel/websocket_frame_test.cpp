// Frames: what the parser takes from a browser and what the builders write for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_frame_test_util.h"
#include "websocket_parse.h"

namespace {

using testutil::Bytes;
using testutil::MaskedFrame;

// BeforeHandshake stands for a fresh parser that has seen no request, which accepts the frames of
// both generations.
enum Generation { BeforeHandshake, Rfc6455, Hixie76 };

// The ASSERT ends only this helper, not the calling test, so after a failed handshake the test
// runs on and reports further failures.
void Handshake(CWebSocketParse& p, Generation g) {
    if (g == BeforeHandshake) return;
    const std::string r = g == Rfc6455 ? testutil::Rfc6455Request() : testutil::HixieRequest();
    ASSERT_EQ(p.Parse(Bytes(r), static_cast<std::uint32_t>(r.size())), r.size());
}

// Copies the payload out, since pFrameData may point into bytes the caller is about to erase. A
// null pointer, as after an incomplete call, gives an empty string.
std::string Payload(const CWebSocketParse& p) {
    return p.pFrameData == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(p.pFrameData), p.ullDataLength);
}

// Builds a string from byte values, keeping zero bytes and avoiding hex escapes that would swallow
// a following letter such as the 'b' in "\xFFb".
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// The second byte 0xFF is the mask bit 0x80 with length code 127, followed by eight length bytes,
// high byte first. The mask key is not included: callers append four bytes such as "abcd" for it.
std::string Header127(int first, std::uint64_t length) {
    std::string s = B({first, 0xFF});
    for (int i = 7; i >= 0; --i) s += static_cast<char>(length >> (8 * i));
    return s;
}

// One input and the outcome of a single call on it. For an incomplete or refused frame consumed is
// 0, and the fields marked for the other outcome are left unchecked.
struct FrameCase {
    const char* name;
    Generation generation;
    std::string input;
    WebSocketParseState state;
    std::uint64_t consumed;
    int opcode;           // for a complete frame
    std::string payload;  // for a complete frame
    std::uint16_t error;  // for a refused one
};

TEST(ParseFrame, Table) {
    // 300 bytes need the 16-bit length, so the frame is 2 + 2 + 4 + 300 = 308 bytes.
    const std::string big300(300, 'x');
    // 65536 is the first length that needs the 64-bit form: 2 + 8 + 4 + 65536 = 65550 bytes.
    const std::string big65536(65536, 'y');
    const std::string hello =
        B({0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58});  // RFC 6455 5.7
    // The rows on the receive buffer turn on the 14 header bytes: 999986 + 14 is exactly 1000000
    // and is waited for, while 999987 makes one byte more and is refused with 1009. Several rows
    // hold only a header, because a frame that can never be valid has to be refused before its
    // payload arrives.
    const FrameCase cases[] = {
        {"masked text Hello", Rfc6455, hello, WebSocketParseFrame, 11, 1, "Hello", 0},
        {"masked text short of its last byte", Rfc6455, hello.substr(0, 10), WebSocketParseNothing, 0, 0, "",
         0},
        {"masked pong Hello", Rfc6455, B({0x8A, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}),
         WebSocketParseFrame, 11, 10, "Hello", 0},
        {"masked empty ping", Rfc6455, B({0x89, 0x80, 1, 2, 3, 4}), WebSocketParseFrame, 6, 9, "", 0},
        {"binary with bytes behind", Rfc6455, MaskedFrame(0x82, "ab") + "zz", WebSocketParseFrame, 8, 2, "ab",
         0},
        {"length code 126", Rfc6455, MaskedFrame(0x82, big300), WebSocketParseFrame, 308, 2, big300, 0},
        {"length code 127", Rfc6455, MaskedFrame(0x82, big65536), WebSocketParseFrame, 65550, 2, big65536, 0},
        {"126 header incomplete", Rfc6455, B({0x82, 0xFE, 0x01}), WebSocketParseNothing, 0, 0, "", 0},
        {"127 header incomplete", Rfc6455, B({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0}), WebSocketParseNothing, 0, 0,
         "", 0},
        {"close with status and reason", Rfc6455, MaskedFrame(0x88, B({0x03, 0xE8}) + "bye"),
         WebSocketParseFrame, 11, 8, B({0x03, 0xE8}) + "bye", 0},
        {"reserved opcode 3", Rfc6455, MaskedFrame(0x83, "x"), WebSocketParseFrameError, 0, 0, "", 1002},
        {"reserved opcode 7, only its header in", Rfc6455, B({0x87, 0x85}), WebSocketParseFrameError, 0, 0,
         "", 1002},
        {"reserved control opcode 11", Rfc6455, MaskedFrame(0x8B, ""), WebSocketParseFrameError, 0, 0, "",
         1002},
        {"reserved control opcode 15", Rfc6455, MaskedFrame(0x8F, "x"), WebSocketParseFrameError, 0, 0, "",
         1002},
        {"empty close", Rfc6455, MaskedFrame(0x88, ""), WebSocketParseFrame, 6, 8, "", 0},
        {"close with a status alone", Rfc6455, MaskedFrame(0x88, B({0x03, 0xE9})), WebSocketParseFrame, 8, 8,
         B({0x03, 0xE9}), 0},
        {"close of one byte", Rfc6455, MaskedFrame(0x88, B({0x03})), WebSocketParseFrameError, 0, 0, "",
         1002},
        {"close 1005 (no status) is never sent", Rfc6455, MaskedFrame(0x88, B({0x03, 0xED})),
         WebSocketParseFrameError, 0, 0, "", 1002},
        {"close with a reason that is no UTF-8", Rfc6455, MaskedFrame(0x88, B({0x03, 0xE8, 'o', 0xFF})),
         WebSocketParseFrameError, 0, 0, "", 1007},
        {"close with a UTF-8 reason", Rfc6455, MaskedFrame(0x88, B({0x03, 0xE8, 0xC3, 0xA9})),
         WebSocketParseFrame, 10, 8, B({0x03, 0xE8, 0xC3, 0xA9}), 0},
        {"close incomplete is waited for", Rfc6455, MaskedFrame(0x88, B({0x03, 0xE8})).substr(0, 7),
         WebSocketParseNothing, 0, 0, "", 0},
        {"unmasked text (RFC 6455 5.7)", Rfc6455, B({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}),
         WebSocketParseFrameError, 0, 0, "", 1002},
        {"unmasked, two bytes only", Rfc6455, B({0x81, 0x05}), WebSocketParseFrameError, 0, 0, "", 1002},
        {"rsv1 set", Rfc6455, MaskedFrame(0xC1, "x"), WebSocketParseFrameError, 0, 0, "", 1002},
        {"rsv3 set", Rfc6455, MaskedFrame(0x91, "x"), WebSocketParseFrameError, 0, 0, "", 1002},
        {"0xFF 0x00 is no frame here", Rfc6455, B({0xFF, 0x00}), WebSocketParseFrameError, 0, 0, "", 1002},
        {"64-bit length with its top bit", Rfc6455, Header127(0x82, ~0ULL) + "abcd", WebSocketParseFrameError,
         0, 0, "", 1002},
        {"64-bit length of 2^32", Rfc6455, Header127(0x82, 1ULL << 32) + "abcd", WebSocketParseFrameError, 0,
         0, "", 1009},
        {"frame longer than the receive buffer", Rfc6455, Header127(0x82, 999987) + "abcd",
         WebSocketParseFrameError, 0, 0, "", 1009},
        {"frame of exactly the receive buffer, incomplete", Rfc6455, Header127(0x82, 999986) + "abcd",
         WebSocketParseNothing, 0, 0, "", 0},
        {"continuation with no message", Rfc6455, MaskedFrame(0x80, "x"), WebSocketParseFrameError, 0, 0, "",
         1002},
        {"non-final continuation with no message", Rfc6455, MaskedFrame(0x00, "x"), WebSocketParseFrameError,
         0, 0, "", 1002},
        {"fragmented ping", Rfc6455, MaskedFrame(0x09, "x"), WebSocketParseFrameError, 0, 0, "", 1002},
        {"ping of 126 bytes", Rfc6455, MaskedFrame(0x89, std::string(126, 'p')), WebSocketParseFrameError, 0,
         0, "", 1002},
        {"ping of 125 bytes", Rfc6455, MaskedFrame(0x89, std::string(125, 'p')), WebSocketParseFrame, 131, 9,
         std::string(125, 'p'), 0},
        {"hixie text", Hixie76, B({0x00, 'a', 'b', 'c', 0xFF}), WebSocketParseFrame, 5, 1, "abc", 0},
        {"hixie empty text", Hixie76, B({0x00, 0xFF}), WebSocketParseFrame, 2, 1, "", 0},
        {"hixie text without its end", Hixie76, B({0x00, 'a', 'b'}), WebSocketParseNothing, 0, 0, "", 0},
        {"hixie close", Hixie76, B({0xFF, 0x00}), WebSocketParseFrame, 2, 8, "", 0},
        {"hixie 0xFF 0x01", Hixie76, B({0xFF, 0x01}), WebSocketParseFrameError, 0, 0, "", 1002},
        {"rfc6455 frame on a hixie connection", Hixie76, hello, WebSocketParseFrameError, 0, 0, "", 1002},
        {"before any handshake: hixie text", BeforeHandshake, B({0x00, 'a', 0xFF}), WebSocketParseFrame, 3, 1,
         "a", 0},
        {"before any handshake: masked frame", BeforeHandshake, hello, WebSocketParseFrame, 11, 1, "Hello",
         0},
        {"before any handshake: something else", BeforeHandshake, "POST / HTTP/1.1\r\n\r\n",
         WebSocketParseFrameError, 0, 0, "", 1002},
    };
    // Each case read by copying and read in place: the same outcome, and in place the payload lies
    // in the caller's bytes while bytes of no complete frame stay as they were.
    for (const bool inPlace : {false, true}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (inPlace ? " (in place)" : "");
            // A new parser for each case keeps an error or an open message from reaching the next
            // one.
            CWebSocketParse p;
            Handshake(p, c.generation);
            // Reading in place writes over the bytes, so each run gets its own copy and c.input
            // stays as the reference.
            std::string bytes = c.input;
            auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
            const auto length = static_cast<std::uint32_t>(bytes.size());
            const std::uint64_t consumed = inPlace ? p.ParseInPlace(data, length) : p.Parse(data, length);
            EXPECT_EQ(p.nState, c.state) << name;
            EXPECT_EQ(consumed, c.consumed) << name;
            if (c.state == WebSocketParseFrame) {
                EXPECT_EQ(p.Opcode(), c.opcode) << name;
                EXPECT_EQ(Payload(p), c.payload) << name;
                EXPECT_EQ(p.ullDataLength, c.payload.size()) << name;
                // Only a payload with bytes in it has a place to check; where pFrameData points
                // for an empty one is left open.
                if (inPlace && !c.payload.empty()) {
                    // Both ends are checked, so the payload lies within the bytes that the call
                    // reported as consumed.
                    EXPECT_GE(p.pFrameData, data) << name;
                    EXPECT_LE(p.pFrameData + p.ullDataLength, data + consumed) << name;
                }
            } else {
                // An incomplete frame is parsed again once more bytes are in. Had its payload been
                // unmasked already, a second XOR with the same key would mask it again.
                EXPECT_EQ(bytes, c.input) << name;
            }
            if (!inPlace) {
                // Parse takes const bytes and has to leave them alone even when the frame is
                // complete.
                EXPECT_EQ(bytes, c.input) << name;
            }
            if (c.state == WebSocketParseFrameError) {
                EXPECT_EQ(p.nErrorCode, c.error) << name;
            }
        }
    }
}

// Every status code a close frame can carry: those that may be sent are echoed, the reserved and
// the undefined ones fail the connection with 1002 (RFC 6455 7.4).
TEST(ParseFrame, CloseStatusCodes) {
    // Covers all 65536 values of the two status bytes; ASSERT stops at the first wrong one instead
    // of flooding the log.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        // The gaps matter as much as the ranges: 1004 to 1006 and 1015 lie among the defined codes
        // but may not appear in a frame, and neither may 0 to 999 or 5000 and above.
        const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                              (code >= 3000 && code <= 4999);
        CWebSocketParse p;
        Handshake(p, Rfc6455);
        // The status is sent high byte first, so 1005 becomes 03 ED.
        const std::string frame =
            MaskedFrame(0x88, B({static_cast<int>(code >> 8), static_cast<int>(code & 0xFF)}));
        p.Parse(Bytes(frame), static_cast<std::uint32_t>(frame.size()));
        ASSERT_EQ(p.nState, sendable ? WebSocketParseFrame : WebSocketParseFrameError) << code;
        if (!sendable) {
            ASSERT_EQ(p.nErrorCode, 1002) << code;
        }
        // The opcode 8 is a known one, so a bad status must not be reported as an unexpected
        // opcode.
        ASSERT_FALSE(p.bUnexpectedOpcode) << code;
    }
}

// Tries all 16 opcodes in an otherwise well-formed, final, empty frame. Opcode 0 is the telling
// case: a continuation with no message open is an error, yet its opcode is not reserved, so the
// flag must stay false.
TEST(ParseFrame, OnlyAReservedOpcodeIsReportedAsUnexpected) {
    for (int opcode = 0; opcode < 16; ++opcode) {
        CWebSocketParse p;
        Handshake(p, Rfc6455);
        const std::string frame = MaskedFrame(static_cast<std::uint8_t>(0x80 | opcode), "");
        p.Parse(Bytes(frame), static_cast<std::uint32_t>(frame.size()));
        // The ranges 3 to 7 and 11 to 15 are the data and control opcodes that RFC 6455 leaves
        // undefined.
        const bool reserved = (opcode >= 3 && opcode <= 7) || opcode >= 11;
        EXPECT_EQ(IsReservedWebSocketOpcode(static_cast<std::uint8_t>(opcode)), reserved) << opcode;
        EXPECT_EQ(p.bUnexpectedOpcode, reserved) << opcode;
        if (reserved) {
            EXPECT_EQ(p.nState, WebSocketParseFrameError) << opcode;
            // The refused opcode can still be read after the error, so a caller can name it.
            EXPECT_EQ(p.Opcode(), opcode);
        }
    }
    // A reserved bit is its own error, whatever the opcode; so is a frame without a mask.
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    // 0xC3 is the final bit, the first reserved bit and opcode 3 together. Both faults are
    // present, and the reserved bit is the one that counts.
    const std::string rsv = MaskedFrame(0xC3, "");
    p.Parse(Bytes(rsv), static_cast<std::uint32_t>(rsv.size()));
    EXPECT_EQ(p.nState, WebSocketParseFrameError);
    EXPECT_FALSE(p.bUnexpectedOpcode);
    // The next call starts afresh.
    const std::string ok = MaskedFrame(0x82, "x");
    p.Parse(Bytes(ok), static_cast<std::uint32_t>(ok.size()));
    EXPECT_FALSE(p.bUnexpectedOpcode);
}

// The word-wise unmasking against the definition (byte i XOR key[(phase + i) % 4]) at every
// alignment of the payload, every phase of the mask and every length around the word and vector
// widths (64 bytes on AVX-512), into another buffer and in place.
TEST(UnmaskWebSocketPayload, MatchesTheByteWiseDefinitionAtEveryOffsetPhaseAndLength) {
    // Four different bytes, so that a key applied at the wrong phase gives a wrong result at once.
    const std::uint8_t key[4] = {0x9C, 0x01, 0x7E, 0xF3};
    // The largest offset, 7, and the largest length, 200, end at byte 207, which leaves at least
    // one byte behind the range to show an overrun.
    std::vector<std::uint8_t> source(200 + 8);
    // As 37 is odd, the pattern repeats only after 256 bytes, so no two bytes of this shorter
    // buffer are equal and a shifted read shows up.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Phases 4 to 7 check that the phase is reduced modulo 4: phase 5 has to act like phase 1.
    for (std::uint32_t phase = 0; phase < 8; ++phase) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (std::size_t length = 0; length <= 200; ++length) {
                std::vector<std::uint8_t> expected(source.begin(), source.end());
                for (std::size_t i = 0; i < length; ++i) expected[offset + i] ^= key[(phase + i) % 4];
                // The other buffer starts as 0xAA throughout, so a write outside the range is
                // visible. The in-place one starts as a copy of the source.
                std::vector<std::uint8_t> out(source.size(), 0xAA), place(source);
                UnmaskWebSocketPayload(out.data() + offset, source.data() + offset, length, key, phase);
                UnmaskWebSocketPayload(place.data() + offset, place.data() + offset, length, key, phase);
                for (std::size_t i = 0; i < source.size(); ++i) {
                    // Outside the range, out must keep its filler, while place must keep the
                    // source bytes that expected still holds there.
                    const bool inside = i >= offset && i < offset + length;
                    ASSERT_EQ(out[i], inside ? expected[i] : 0xAA)
                        << "phase " << phase << " offset " << offset << " length " << length;
                    ASSERT_EQ(place[i], expected[i])
                        << "phase " << phase << " offset " << offset << " length " << length;
                }
            }
        }
    }
}

// A long payload is unmasked byte by byte up to a 64-byte line of the output and by the wide loop
// from there: against the definition at every place in a line, every phase, and lengths across
// the one where that begins, in place and into a buffer that lies differently in its lines (the
// bytes around the output untouched).
TEST(UnmaskWebSocketPayload, LongPayloadsMatchTheDefinitionAtEveryPlaceInACacheLine) {
    // The zero byte in the key leaves every fourth payload byte as it was, wherever the phase puts
    // it.
    const std::uint8_t key[4] = {0x3B, 0xE4, 0x00, 0xA7};
    // Offset 63 with the longest length, 1031, ends at 1094, inside the 1164 bytes of the source.
    // With the shift of 23 the output ends at 1117, inside its 1228 bytes.
    constexpr std::size_t kLine = 64, kMost = 1100, kOutShift = 23;
    // The alignment makes offset the real place within a 64-byte line; without it the loop over
    // offsets would start at an unknown place.
    alignas(64) static std::uint8_t source[kLine + kMost], expected[kLine + kMost], place[kLine + kMost];
    alignas(64) static std::uint8_t out[2 * kLine + kMost], outExpected[2 * kLine + kMost];
    for (std::size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<std::uint8_t>(i * 131 + 7);
    std::vector<std::size_t> lengths;
    // Every length from 240 to 330 is tried, so each possible remainder after whole 64-byte blocks
    // occurs; the few longer ones add more rounds of the wide loop.
    for (std::size_t n = 240; n <= 330; ++n) lengths.push_back(n);
    for (std::size_t n : {511, 512, 513, 1024, 1031}) lengths.push_back(n);
    for (std::uint32_t phase = 0; phase < 4; ++phase) {
        for (std::size_t offset = 0; offset < kLine; ++offset) {
            for (std::size_t length : lengths) {
                std::memcpy(expected, source, sizeof source);
                for (std::size_t i = 0; i < length; ++i) expected[offset + i] ^= key[(phase + i) % 4];
                std::memcpy(place, source, sizeof source);
                UnmaskWebSocketPayload(place + offset, place + offset, length, key, phase);
                // Comparing the whole array, not just the payload, also catches a write before or
                // behind it.
                ASSERT_EQ(std::memcmp(place, expected, sizeof place), 0)
                    << "in place: phase " << phase << " offset " << offset << " length " << length;
                // The shift puts the output at another place in its line than the input: offset 0
                // is written at 23, and offset 41 at 64, the start of the next line.
                const std::size_t at = offset + kOutShift;
                std::memset(out, 0xAA, sizeof out);
                std::memset(outExpected, 0xAA, sizeof outExpected);
                // The expected array already holds the unmasked bytes from the in-place check, so
                // they only need moving to where the output lies.
                std::memcpy(outExpected + at, expected + offset, length);
                UnmaskWebSocketPayload(out + at, source + offset, length, key, phase);
                ASSERT_EQ(std::memcmp(out, outExpected, sizeof out), 0)
                    << "into another buffer: phase " << phase << " offset " << offset << " length " << length;
            }
        }
    }
}

// One frame cut into two reads at every byte, header and payload alike, for payload lengths in
// each length form and around the vector widths: the pieces, unmasked where they lie, are the
// payload byte for byte, whatever the phase of the mask at the cut.
TEST(ParseFrame, AFrameCutAtEveryOffsetUnmasksToItsPayload) {
    const std::uint8_t key[4] = {0x5A, 0xC3, 0x0F, 0x81};
    // 125 and 126 lie on either side of the change to the 16-bit length, and 65536 is the first
    // length in the 64-bit form.
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                          std::size_t{125}, std::size_t{126}, std::size_t{200}, std::size_t{255},
                          std::size_t{256}, std::size_t{300}, std::size_t{65536}}) {
        std::string payload(n, '\0');
        // Adding i / 251 breaks the 256-byte period of the product, so a piece put back in the
        // wrong place does not match by chance.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>((i * 29 + i / 251) & 0xFF);
        const std::string wire = MaskedFrame(0x82, payload, key);
        // Every cut for the short frames; for the long one every cut in its first and last 300 bytes.
        for (std::size_t cut = 1; cut < wire.size(); ++cut) {
            // For payloads above 200 bytes the middle cuts are left out. With 65536 bytes, trying
            // them all would parse the frame over 65000 times.
            if (n > 200 && cut > 300 && cut < wire.size() - 300) continue;
            CWebSocketParse p;
            Handshake(p, Rfc6455);
            // At first pending holds only the bytes up to the cut; fed counts how much of the wire
            // has been handed over.
            std::string pending = wire.substr(0, cut), data;
            std::size_t fed = cut;
            for (;;) {
                auto* at = reinterpret_cast<std::uint8_t*>(pending.data());
                // The call unmasks the bytes it consumes where they lie. Those it does not consume
                // stay in pending and must still be masked for the next call.
                const std::uint64_t used =
                    p.ParsePartsInPlace(at, static_cast<std::uint32_t>(pending.size()));
                ASSERT_NE(p.nState, WebSocketParseFrameError) << n << " cut " << cut;
                if (used > 0) {
                    data += Payload(p);
                    pending.erase(0, used);
                    if (p.nState == WebSocketParseFrame) break;
                    // A part was consumed, so the parser is asked again about what is left before
                    // more bytes are added.
                    continue;
                }
                // Nothing was consumed, so more bytes are needed. If the whole wire is already in,
                // the frame can never finish, and this stops the loop from running forever.
                ASSERT_LT(fed, wire.size()) << n << " cut " << cut;
                pending += wire.substr(fed);
                fed = wire.size();
            }
            // Compared as a bool so that a mismatch does not print up to 65536 bytes twice.
            ASSERT_TRUE(data == payload) << n << " cut " << cut;
            EXPECT_TRUE(pending.empty()) << n << " cut " << cut;
        }
    }
}

// Parses a whole frame and then the same frame without its last byte. The second call must clear
// the pointer and the length, or a caller would take the old "Hello" for new data.
TEST(ParseFrame, IncompleteCallForgetsThePreviousFrame) {
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    const std::string f = MaskedFrame(0x81, "Hello");
    ASSERT_EQ(p.Parse(Bytes(f), static_cast<std::uint32_t>(f.size())), f.size());
    ASSERT_EQ(p.Parse(Bytes(f), static_cast<std::uint32_t>(f.size() - 1)), 0u);
    EXPECT_EQ(p.ullDataLength, 0u);
    EXPECT_EQ(p.pFrameData, nullptr);
}

// After an RFC 6455 handshake a first byte 0x00 is a continuation, never a hixie-76 text frame: a 4 MiB
// message split as Chromium splits it (0x02, 31 times 0x00, 0x80, each with length code 127) arrives
// whole and in order, whatever the reads.
TEST(ParseFrame, ChromiumFragmentedMessageArrivesWholeAndInOrder) {
    // 4 MiB in pieces of 131072 bytes makes 32 frames, each 131072 + 14 = 131086 bytes long on the
    // wire.
    const std::size_t kFragment = 131072;
    std::string message(4 * 1024 * 1024, '\0');
    // The term i / 4096 makes neighbouring fragments differ: the first starts with 0x00 and the
    // second with 0x20, so swapping them is noticed.
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
    std::string wire;
    for (std::size_t off = 0; off < message.size(); off += kFragment) {
        // The first fragment alone carries the opcode and the last one alone the final bit; those
        // between have 0x00 as their first byte.
        const bool first = off == 0, last = off + kFragment >= message.size();
        // Fragments of 131072 bytes take length code 127, as Chromium's do.
        wire += MaskedFrame(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (first ? 0x02 : 0x00)),
                            std::string_view(message).substr(off, kFragment));
    }
    // 131093 is one frame and seven bytes, so the end of each read moves seven bytes further into
    // the following frame. The smaller sizes spread one frame over many reads.
    for (std::size_t readSize : {std::size_t{65536}, std::size_t{1000}, std::size_t{131086 + 7}}) {
        CWebSocketParse p;
        Handshake(p, Rfc6455);
        // Holds the bytes not yet consumed. An incomplete frame stays here whole and is offered
        // again from its first byte after the next read.
        std::string pending, received;
        std::vector<int> opcodes;
        for (std::size_t off = 0; off < wire.size(); off += readSize) {
            pending += wire.substr(off, readSize);
            std::size_t start = 0;
            for (;;) {
                const std::uint64_t used =
                    p.Parse(Bytes(pending) + start, static_cast<std::uint32_t>(pending.size() - start));
                ASSERT_NE(p.nState, WebSocketParseFrameError);
                // Zero without an error means that the frame is not all in yet.
                if (used == 0) break;
                ASSERT_EQ(p.nState, WebSocketParseFrame);
                // Continuation frames have opcode 0 themselves; the type of the message is kept
                // from its first fragment.
                EXPECT_EQ(p.byMessageOpcode, WebSocketBinary);
                // Puts opcode and final bit back together as they stood in the first header byte,
                // so that the checks below can compare with 0x02, 0x00 and 0x80.
                opcodes.push_back(p.Opcode() | (p.IsFinal() ? 0x80 : 0));
                received += Payload(p);
                start += used;
            }
            // The consumed frames are removed in one go after the loop, so the rest is moved once
            // per read and not once per frame.
            pending.erase(0, start);
        }
        EXPECT_TRUE(pending.empty());
        ASSERT_EQ(opcodes.size(), 32u);
        EXPECT_EQ(opcodes.front(), 0x02);
        EXPECT_EQ(opcodes[1], 0x00);
        EXPECT_EQ(opcodes.back(), 0x80);
        EXPECT_TRUE(received == message) << "read size " << readSize;
    }
}

// Read in parts, a data frame's payload comes as it arrives, each piece consumed at once: the pieces
// together are the payloads, whatever the cuts, even where a payload looks like a request, and the
// control frames between the data frames come as before.
TEST(ParseFrame, DataFramesInPartsComeAsTheyArrive) {
    // Both lengths are above 65535, so these two frames have 64-bit lengths and their headers,
    // too, are cut by the small reads.
    std::string big(300000, '\0'), tail(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 999) & 0xFF);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>((i * 13) & 0xFF);
    const std::string request = testutil::Rfc6455Request();
    const std::uint8_t key[4] = {0xA1, 0x02, 0xB3, 0x04};
    // A whole binary message, a ping, a text message in two fragments and a close with status
    // 1000. The first fragment's payload is itself a handshake request, which must come through as
    // plain data.
    const std::string wire = MaskedFrame(0x82, big, key) + MaskedFrame(0x89, "p") +
                             MaskedFrame(0x01, request) + MaskedFrame(0x80, tail, key) +
                             MaskedFrame(0x88, B({0x03, 0xE8}));
    // Only data payloads belong here; the "p" of the ping and the status of the close go with the
    // control frames.
    const std::string expected = big + request + tail;
    // One byte at a time cuts every header at every place, while wire.size() brings everything in
    // a single read.
    for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{65536},
                                 std::size_t{131093}, wire.size()}) {
        CWebSocketParse p;
        Handshake(p, Rfc6455);
        std::string pending, data;
        std::vector<int> controls;
        int parts = 0;
        bool closed = false;
        // Stops after the close frame, the last one on the wire.
        for (std::size_t off = 0; off < wire.size() && !closed; off += readSize) {
            pending += wire.substr(off, readSize);
            std::size_t start = 0;
            for (;;) {
                auto* at = reinterpret_cast<std::uint8_t*>(pending.data()) + start;
                const std::uint64_t used =
                    p.ParsePartsInPlace(at, static_cast<std::uint32_t>(pending.size() - start));
                ASSERT_NE(p.nState, WebSocketParseFrameError) << readSize;
                if (used == 0) break;
                ASSERT_TRUE(p.nState == WebSocketParseFrame || p.nState == WebSocketParseFramePart)
                    << readSize;
                if (p.nState == WebSocketParseFramePart) ++parts;
                // Opcodes 0, 1 and 2 are the data frames, continuations included. The opcode has
                // to be right for a part as well, or its bytes would be filed under the wrong
                // kind.
                if (p.Opcode() <= WebSocketBinary) {
                    data += Payload(p);
                } else {
                    controls.push_back(p.Opcode());
                    closed = p.Opcode() == WebSocketClose;
                }
                // Moving past each piece at once matters here: bytes already consumed have been
                // unmasked, and offering them again would spoil them.
                start += used;
            }
            pending.erase(0, start);
        }
        EXPECT_TRUE(data == expected) << readSize;
        // Exactly one entry for each control frame, in wire order, shows that they were not split
        // even when read byte by byte.
        EXPECT_EQ(controls, (std::vector<int>{9, 8})) << readSize;
        EXPECT_TRUE(pending.empty()) << readSize;
        // A read shorter than the first payload of 300000 bytes cannot hold that frame, so at
        // least one part must have come out.
        if (readSize < 300000) {
            EXPECT_GT(parts, 0) << readSize;
        } else {
            EXPECT_EQ(parts, 0) << readSize << ": frames that are in whole come whole";
        }
    }
}

TEST(ParseFrame, InPartsAFrameIsStillRefusedByItsHeader) {
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    // The declared 999987 bytes and the 14 header bytes make 1000001, one too many. 5000 payload
    // bytes are already there, which would be enough to hand out a part.
    std::string tooLong = Header127(0x82, 999987) + "abcd" + std::string(5000, 'x');
    const std::string copy = tooLong;
    EXPECT_EQ(p.ParsePartsInPlace(reinterpret_cast<std::uint8_t*>(tooLong.data()),
                                  static_cast<std::uint32_t>(tooLong.size())),
              0u);
    EXPECT_EQ(p.nState, WebSocketParseFrameError);
    EXPECT_EQ(p.nErrorCode, 1009);
    // The refusal comes before any unmasking, so the bytes are unchanged.
    EXPECT_EQ(tooLong, copy);
    // A control frame is never given in parts.
    CWebSocketParse q;
    Handshake(q, Rfc6455);
    std::string ping = MaskedFrame(0x89, "ping");
    // The frame has 2 + 4 + 4 = 10 bytes. Eight of them hold the header and "pi", yet nothing is
    // handed out until the rest is in.
    EXPECT_EQ(q.ParsePartsInPlace(reinterpret_cast<std::uint8_t*>(ping.data()), 8), 0u);
    EXPECT_EQ(q.nState, WebSocketParseNothing);
}

// Feeds whole frames one after another to a single parser, so the outcome of each depends on
// whether those before it left a message open. A control frame in between must not end the
// message.
TEST(ParseFrame, FragmentSequenceRules) {
    const struct {
        const char* name;
        std::vector<std::string> frames;
        std::vector<int> messageOpcodes;  // per frame; -1 for a control frame, 0 for the error
        std::uint16_t error;              // of the last frame, 0 if all pass
    } cases[] = {
        {"text in three",
         {MaskedFrame(0x01, "He"), MaskedFrame(0x00, "ll"), MaskedFrame(0x80, "o")},
         {1, 1, 1},
         0},
        {"ping between fragments",
         {MaskedFrame(0x01, "He"), MaskedFrame(0x89, "p"), MaskedFrame(0x80, "llo")},
         {1, -1, 1},
         0},
        {"new message inside a fragmented one",
         {MaskedFrame(0x02, "a"), MaskedFrame(0x81, "b")},
         {2, 0},
         1002},
        {"continuation after the final fragment",
         {MaskedFrame(0x01, "a"), MaskedFrame(0x80, "b"), MaskedFrame(0x80, "c")},
         {1, 1, 0},
         1002},
        {"message after a finished one",
         {MaskedFrame(0x02, "a"), MaskedFrame(0x80, "b"), MaskedFrame(0x81, "c")},
         {2, 2, 1},
         0},
    };
    for (const auto& c : cases) {
        CWebSocketParse p;
        Handshake(p, Rfc6455);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            p.Parse(Bytes(c.frames[i]), static_cast<std::uint32_t>(c.frames[i].size()));
            // The entry 0 marks the frame that must be refused; in these cases it is the last one,
            // so no frame follows an error.
            if (c.messageOpcodes[i] == 0) {
                EXPECT_EQ(p.nState, WebSocketParseFrameError) << c.name << " frame " << i;
                EXPECT_EQ(p.nErrorCode, c.error) << c.name;
            } else {
                ASSERT_EQ(p.nState, WebSocketParseFrame) << c.name << " frame " << i;
                // For a control frame, marked -1, only the state is checked; what byMessageOpcode
                // holds then is left open.
                if (c.messageOpcodes[i] > 0) {
                    EXPECT_EQ(p.byMessageOpcode, c.messageOpcodes[i]) << c.name << " " << i;
                }
            }
        }
    }
}

// Builds one frame in a buffer with FrameHeadroomBytes to spare, which has to cover the longest
// overhead, the 10-byte header. BuildFrame sets size to the frame length, so a frame that does not
// exist in the generation comes back as an empty string.
std::string Build(const CWebSocketParse& p, const std::string& payload, int opcode) {
    std::vector<std::uint8_t> buffer(payload.size() + FrameHeadroomBytes, 0xEE);
    std::uint64_t size = buffer.size();
    EXPECT_EQ(
        p.BuildFrame(buffer.data(), Bytes(payload), payload.size(), size, static_cast<std::uint8_t>(opcode)),
        1);
    return std::string(reinterpret_cast<char*>(buffer.data()), size);
}

TEST(BuildFrame, Rfc6455Lengths) {
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    // The lengths lie on both sides of each change of form: 125 and 126, 65535 and 65536. The last
    // row checks all the low length bytes, as 70000 is 0x11170.
    const struct {
        std::size_t length;
        int opcode;
        std::string header;
    } cases[] = {
        {0, 10, B({0x8A, 0x00})},
        {5, 1, B({0x81, 0x05})},
        {125, 1, B({0x81, 0x7D})},
        {126, 1, B({0x81, 0x7E, 0x00, 0x7E})},
        {65535, 2, B({0x82, 0x7E, 0xFF, 0xFF})},
        {65536, 2, B({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0})},
        {70000, 0x12, B({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},  // only the low four bits count
    };
    for (const auto& c : cases) {
        std::string payload(c.length, 'q');
        // A different last byte shows a payload that was cut short or copied one place off.
        if (c.length > 0) payload[c.length - 1] = 'z';
        const std::string frame = Build(p, payload, c.opcode);
        EXPECT_EQ(frame, c.header + payload) << c.length;
    }
}

TEST(BuildFrame, CapacityProtocol) {
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    const std::string payload(126, 'a');
    std::vector<std::uint8_t> buffer(200, 0xEE);
    // 126 payload bytes need a 4-byte header, which makes 130.
    std::uint64_t size = 129;  // one short of 130
    EXPECT_EQ(p.BuildFrame(buffer.data(), Bytes(payload), payload.size(), size, 2), 0);
    EXPECT_EQ(size, 130u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(200, 0xEE)) << "nothing written";
    size = 130;
    EXPECT_EQ(p.BuildFrame(buffer.data(), Bytes(payload), payload.size(), size, 2), 1);
    EXPECT_EQ(size, 130u);
    // With exactly enough capacity, the byte just behind the frame must be left alone.
    EXPECT_EQ(buffer[130], 0xEE);
    // A capacity that is larger than needed is replaced by the real length, so the caller knows
    // how much to send.
    size = 200;
    EXPECT_EQ(p.BuildFrame(buffer.data(), Bytes(payload), payload.size(), size, 2), 1);
    EXPECT_EQ(size, 130u);
}

TEST(BuildFrame, Hixie76Forms) {
    CWebSocketParse p;
    Handshake(p, Hixie76);
    EXPECT_EQ(Build(p, "abc", 1), B({0x00, 'a', 'b', 'c', 0xFF}));
    // The three payload bytes are dropped, as the closing frame is just its two fixed bytes.
    EXPECT_EQ(Build(p, "bye", 8), B({0xFF, 0x00}));
    // Binary, ping and pong have no form here. The call still succeeds and gives length 0, so a
    // caller has to check size before sending.
    for (int opcode : {2, 9, 10}) EXPECT_EQ(Build(p, "abc", opcode), "") << opcode;
    std::uint8_t buffer[4];
    // The frame needs 3 + 2 = 5 bytes, one more than there is room for.
    std::uint64_t size = 4;
    EXPECT_EQ(p.BuildFrame(buffer, Bytes("abc"), 3, size, 1), 0);
    EXPECT_EQ(size, 5u);
}

// Until a request has been parsed, IsRfc6455() is false, so a fresh parser builds hixie-76 frames:
// text is wrapped and a ping gives nothing.
TEST(BuildFrame, FreshParserFramesAsHixie76) {
    CWebSocketParse p;
    EXPECT_EQ(Build(p, "x", 1), B({0x00, 'x', 0xFF}));
    EXPECT_EQ(Build(p, "x", 9), "");
}

TEST(BuildCloseFrame, Forms) {
    CWebSocketParse rfc, hixie;
    Handshake(rfc, Rfc6455);
    Handshake(hixie, Hixie76);
    // 1002 is 0x03EA and 1009 is 0x03F1, sent high byte first. Code 0 leaves the status out, and
    // the hixie-76 row shows that its status is dropped.
    const struct {
        const CWebSocketParse* parser;
        std::uint16_t code;
        std::string frame;
    } cases[] = {
        {&rfc, 0, B({0x88, 0x00})},
        {&rfc, 1002, B({0x88, 0x02, 0x03, 0xEA})},
        {&rfc, 1009, B({0x88, 0x02, 0x03, 0xF1})},
        {&hixie, 1002, B({0xFF, 0x00})},
    };
    for (const auto& c : cases) {
        // The headroom alone is enough for a close frame: at most a two-byte header and a two-byte
        // status.
        std::uint8_t buffer[FrameHeadroomBytes];
        std::uint64_t size = sizeof buffer;
        ASSERT_EQ(c.parser->BuildCloseFrame(buffer, size, c.code), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), c.frame) << c.code;
    }
}

TEST(BuildErrorResponse, FrameErrorGivesTheCloseFrame) {
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    // The second byte 0x01 has no mask bit, which a frame from a browser must have, so it fails
    // with 1002.
    const std::string unmasked = B({0x82, 0x01, 0x00});
    p.Parse(Bytes(unmasked), 3);
    ASSERT_EQ(p.nState, WebSocketParseFrameError);
    std::uint8_t buffer[FrameHeadroomBytes];
    std::uint64_t size = sizeof buffer;
    ASSERT_EQ(p.BuildErrorResponse(buffer, size), 1);
    // The parser's own nErrorCode, 1002, comes back as the status 03 EA of the close frame.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), B({0x88, 0x02, 0x03, 0xEA}));
}

// Text from the target: one frame per read, valid UTF-8 only, a split character completed by the next
// read, and in hixie-76 framing that a 0xFF byte cannot end early.
TEST(BuildTextFrame, ReadsOfTheTarget) {
    // Each read has one expected frame, and an empty string means that nothing is sent. In the
    // last row 124 bytes come in but 126 go out, so the length form has to be chosen from the
    // cleaned text, not from the read.
    const struct {
        const char* name;
        Generation generation;
        std::vector<std::string> reads;
        std::vector<std::string> frames;
    } cases[] = {
        {"ascii", Rfc6455, {"hello"}, {B({0x81, 5}) + "hello"}},
        {"split euro sign",
         Rfc6455,
         {"1\xE2\x82",
          "\xAC"
          "2"},
         {B({0x81, 1}) + "1", B({0x81, 4}) + "\xE2\x82\xAC"
                                             "2"}},
        {"only the start of a character: no frame",
         Rfc6455,
         {"\xE2", "\x82\xAC"},
         {"", B({0x81, 3}) + "\xE2\x82\xAC"}},
        {"invalid byte replaced", Rfc6455, {"a\xFF"}, {B({0x81, 4}) + "a\xEF\xBF\xBD"}},
        {"hixie text with 0xFF from the target",
         Hixie76,
         {"a\xFF"
          "b"},
         {B({0x00}) +
          "a\xEF\xBF\xBD"
          "b" +
          B({0xFF})}},
        {"hixie split character", Hixie76, {"\xC3", "\xA9"}, {"", B({0x00, 0xC3, 0xA9, 0xFF})}},
        {"replacement crosses the 126 boundary",
         Rfc6455,
         {std::string(123, 'a') + "\xFF"},
         {B({0x81, 0x7E, 0x00, 0x7E}) + std::string(123, 'a') + "\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        // The parser lives for all the reads of a case, since it holds the start of a split
        // character from one read to the next.
        CWebSocketParse p;
        Handshake(p, c.generation);
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            // The capacity is worked out from the length of this read alone, so it has to allow
            // for bytes held from earlier and for invalid bytes growing from one to three.
            std::vector<std::uint8_t> buffer(CWebSocketParse::TextFrameCapacity(c.reads[i].size()));
            std::uint64_t size = buffer.size();
            ASSERT_EQ(p.BuildTextFrame(buffer.data(), Bytes(c.reads[i]), c.reads[i].size(), size), 1)
                << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size), c.frames[i])
                << c.name << " " << i;
        }
    }
}

TEST(BuildTextFrame, TooSmallChangesNothingThenBuildsTheSame) {
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    // Only "x" can be sent at once, in a frame of 2 + 1 = 3 bytes; F0 9F stays held for the next
    // read.
    const std::string first = "x\xF0\x9F";
    const std::string second = "\x98\x80\xFF";
    std::vector<std::uint8_t> buffer(64, 0xEE);
    std::uint64_t size = 64;
    ASSERT_EQ(p.BuildTextFrame(buffer.data(), Bytes(first), first.size(), size), 1);
    ASSERT_EQ(size, 3u);
    // payload: the held two bytes + two more make the emoji, then U+FFFD: 7 bytes, frame 9
    size = 8;
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // The refused call must not take in the second read or let go of the held bytes, or the
    // repeated call below would build a different frame.
    EXPECT_EQ(p.BuildTextFrame(buffer.data(), Bytes(second), second.size(), size), 0);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
    // size was set to 9 by the refused call, so it can be passed straight back as the capacity.
    EXPECT_EQ(p.BuildTextFrame(buffer.data(), Bytes(second), second.size(), size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size),
              B({0x81, 7}) + "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// Flushes three times: with nothing held, with the start of a character held, and again right
// after that, to show that a flush also empties the carry.
TEST(BuildTextFlushFrame, EndsAHeldCharacter) {
    CWebSocketParse p;
    Handshake(p, Rfc6455);
    std::uint8_t buffer[32];
    std::uint64_t size = sizeof buffer;
    ASSERT_EQ(p.BuildTextFlushFrame(buffer, size), 1);
    EXPECT_EQ(size, 0u) << "nothing held, nothing to send";
    const std::string cut = "ok\xE2\x82";
    // The call before left the frame length in size, here 0, so the capacity has to be set again
    // before the next one.
    size = sizeof buffer;
    ASSERT_EQ(p.BuildTextFrame(buffer, Bytes(cut), cut.size(), size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), B({0x81, 2}) + "ok");
    size = sizeof buffer;
    ASSERT_EQ(p.BuildTextFlushFrame(buffer, size), 1);
    // The two held bytes are the start of a single character, so they become one U+FFFD and not
    // two: a payload of three bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), B({0x81, 3}) + "\xEF\xBF\xBD");
    size = sizeof buffer;
    ASSERT_EQ(p.BuildTextFlushFrame(buffer, size), 1);
    // The held bytes were used up by the flush before, so no second replacement is sent.
    EXPECT_EQ(size, 0u);
}

}  // namespace
