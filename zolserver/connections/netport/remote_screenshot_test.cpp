/*
 * Plays the device's side of the screenshot exchange without a socket: replies are fed to a
 * ScreenshotTransfer, and the returned step, the next request and the collected pixels are
 * compared. The order of the replies matters. A model reply chooses the group and makes the
 * buffers, a count reply is checked against that group and asks for packet 0, and each whole
 * packet then moves the index on by one until one more reply completes the image. The last test
 * also saves the image and decodes the file again.
 */
#include "connections/netport/remote_screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "image_files.h"
#include "platform/environment.h"
#include "temp_dir.h"

namespace {

// The length is given because the request ends in a NUL that is sent too: 29 characters and the
// NUL make 30. Built from the literal alone, the string would stop before it.
const std::string kCountRequest("1010SCREen:IMAGe:BMP:PACKsum?\0", 30);

// RequestLength() counts the closing NUL, so a comparison with this string also fails when the NUL
// is not sent.
std::string Request(const ScreenshotTransfer& t) {
    return std::string(t.Request(), static_cast<std::size_t>(t.RequestLength()));
}

// The NUL is added as a character; inside the literal it would be lost.
std::string PacketRequest(const char* digits) {
    return std::string("1020SCREen:IMAGe:BMP:DATAs?") + digits + '\0';
}

// A packet reply: the prefix, a packet number that is not read, the data length in 4 hex digits,
// then the data.
std::string PacketReply(int length, const std::string& data,
                        const char* prefix = "1020SCREen:IMAGe:BMP:DATAs.") {
    // The head is 27 characters of prefix, 4 of packet number and 4 of length, the 35 bytes of a
    // packet header, with the length digits at offset 31. `length` is independent of the size of
    // `data`, so a test can announce a length that is refused.
    char head[64];
    std::snprintf(head, sizeof head, "%s0000%04x", prefix, length);
    return head + data;
}

// The size comes from the string, not from a NUL search, so packet data with zero bytes arrives
// whole.
ScreenStep Feed(ScreenshotTransfer& t, const std::string& reply) {
    return t.OnReply(reply.data(), static_cast<int>(reply.size()));
}

TEST(RemoteScreenshot, ModelReplyStartsTheTransferOnlyForTheListedModels) {
    const struct {
        const char* reply;
        ScreenStep step;
        ScreenModelGroup group;
    } cases[] = {
        {"0290RMODelname.gw520", ScreenStep::kSendRequest, ScreenModelGroup::kB},
        {"0290rmodelNAME.VQ71L", ScreenStep::kSendRequest, ScreenModelGroup::kA},
        {"0290RMODelname.GD435", ScreenStep::kSendRequest, ScreenModelGroup::kA},
        {"0290RMODelname.GW640", ScreenStep::kAnswerFailure, ScreenModelGroup::kNone},
        {"0290RMODelname.VQ71 ", ScreenStep::kAnswerFailure, ScreenModelGroup::kNone},
        {"0290RMODelname.", ScreenStep::kAnswerFailure, ScreenModelGroup::kNone},
        {"#14LIVE\r\n", ScreenStep::kNone, ScreenModelGroup::kNone},
    };
    // The model text is taken as it stands: "VQ71 " with its trailing space is not a listed model.
    // A refused model is not stored, so Group() stays kNone.
    for (const auto& c : cases) {
        ScreenshotTransfer t;
        EXPECT_EQ(Feed(t, c.reply), c.step) << c.reply;
        EXPECT_EQ(t.Group(), c.group) << c.reply;
        if (c.step == ScreenStep::kSendRequest) {
            EXPECT_EQ(Request(t), kCountRequest) << c.reply;
        }
    }
}

TEST(RemoteScreenshot, PacketCountIsReadAsHexadecimal) {
    const struct {
        const char* model;
        const char* digits;
        int count;
    } cases[] = {{"GW520", "00000258", 600},
                 {"GW52X", "96", 150},
                 {"GW435", "1FE", 510},
                 {"GW435", "0000001fe", 510},
                 {"gw520", "96 ", 150}};
    // Worked values: 258 is 2*256 + 5*16 + 8 = 600, 1FE is 256 + 15*16 + 14 = 510, and 96 is 9*16
    // + 6 = 150. Leading zeros, letter case and a trailing space do not change the result.
    for (const auto& c : cases) {
        ScreenshotTransfer t;
        ASSERT_EQ(Feed(t, std::string("0290RMODelname.") + c.model), ScreenStep::kSendRequest);
        EXPECT_EQ(Feed(t, std::string("1010screen:image:bmp:packsum.") + c.digits), ScreenStep::kSendRequest);
        EXPECT_EQ(t.PacketCount(), c.count) << c.digits;
        EXPECT_EQ(Request(t), PacketRequest("0000")) << c.digits;
    }
}

// A count that does not make the model's image (510 packets for group A, 150 or 600 for group B)
// fails the screenshot at once: nothing is asked for and no blank image is saved.
TEST(RemoteScreenshot, ACountThatIsNotTheModelsImageSizeFails) {
    // A count that is right for the other group fails as well: 258 (600) is a group B count given
    // to GW435, 1fe (510) a group A count given to GW520. 97 is 151, one packet too many.
    const struct {
        const char* model;
        const char* digits;
    } cases[] = {{"GW435", "ffffffff"}, {"GW435", "zz"},  {"GW435", ""},   {"VQ71", "0"},
                 {"GW435", "258"},      {"GW520", "1fe"}, {"GW520", "97"}, {"GW52X", "123456789"}};
    for (const auto& c : cases) {
        ScreenshotTransfer t;
        ASSERT_EQ(Feed(t, std::string("0290RMODelname.") + c.model), ScreenStep::kSendRequest);
        EXPECT_EQ(Feed(t, std::string("1010SCREen:IMAGe:BMP:PACKsum.") + c.digits),
                  ScreenStep::kAnswerFailure)
            << c.model << " " << c.digits;
        // The count is checked before SetPacketRequest runs, so the request is still the one the
        // model reply left.
        EXPECT_EQ(Request(t), kCountRequest) << c.digits;
        EXPECT_EQ(t.PacketIndex(), 0);
    }
    // Without a model reply there is no image size at all.
    ScreenshotTransfer none;
    // The model is still empty, so its group is kNone and no count fits. The buffers do not exist
    // yet either: GroupA() and GroupB() must not be called on this transfer.
    EXPECT_EQ(Feed(none, "1010SCREen:IMAGe:BMP:PACKsum.1fe"), ScreenStep::kAnswerFailure);
}

TEST(RemoteScreenshot, PacketRequestsCountUpInLowerCaseHexadecimal) {
    ScreenshotTransfer t;
    Feed(t, "0290RMODelname.GW520");
    Feed(t, "1010SCREen:IMAGe:BMP:PACKsum.258");
    // Ten replies bring the index to 10, the first value whose hexadecimal form has a letter.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Feed(t, PacketReply(2, "ab")), ScreenStep::kSendRequest);
    EXPECT_EQ(Request(t), PacketRequest("000a"));
    EXPECT_EQ(t.PacketIndex(), 10);
}

// A packet reply is taken by its length, whatever pieces it arrives in: cut inside its leading
// text, inside its length digits or inside its data, it lands whole at its place.
TEST(RemoteScreenshot, APacketCutAnywhereIsAssembledByItsLength) {
    // Each row gives the total of bytes received at each cut; 0 ends the row. 20 lies inside the
    // 27-byte text, 31 just before the length digits, 34 before the last of them, 35 right after
    // the header, and 1058 one byte short of the whole 35 + 1024 = 1059.
    const int cuts[][3] = {{1, 2, 0}, {20, 31, 34}, {27, 35, 0}, {35, 36, 1058}, {600, 0, 0}, {1058, 0, 0}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut[0]);
        ScreenshotTransfer t;
        Feed(t, "0290RMODelname.GW435");
        Feed(t, "1010SCREen:IMAGe:BMP:PACKsum.1fe");
        std::string data(1024, '\0');
        // The factor 5 is odd, so the data run through all 256 byte values before they repeat.
        // Zero bytes are among them and must not end a packet as they end a text reply.
        for (int i = 0; i < 1024; ++i) data[i] = static_cast<char>((i * 5 + 3) & 0xFF);
        const std::string reply = PacketReply(1024, data);
        std::size_t at = 0;
        for (const int c : cut) {
            if (c == 0) break;
            // Even the single byte "1" must be kept: a short first receive is compared with only
            // as much of the packet text as it could hold.
            EXPECT_EQ(Feed(t, reply.substr(at, static_cast<std::size_t>(c) - at)), ScreenStep::kPartial) << c;
            at = static_cast<std::size_t>(c);
        }
        EXPECT_EQ(Feed(t, reply.substr(at)), ScreenStep::kSendRequest);
        EXPECT_EQ(t.PacketIndex(), 1);
        EXPECT_EQ(Request(t), PacketRequest("0001"));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.GroupA()), 1024), data);
    }
}

// Every packet lands at its place in the raw buffer of the model's group; the reply after the last
// one completes the image and its data are not used.
TEST(RemoteScreenshot, PacketsFillTheBufferOfTheModelsGroup) {
    const struct {
        const char* model;
        int packets;
        bool groupA;
    } cases[] = {{"GW435H", 510, true}, {"GW52X", 150, false}, {"gw520", 600, false}};
    for (const auto& c : cases) {
        ScreenshotTransfer t;
        Feed(t, std::string("0290RMODelname.") + c.model);
        char count[16];
        std::snprintf(count, sizeof count, "%x", c.packets);
        Feed(t, std::string("1010SCREen:IMAGe:BMP:PACKsum.") + count);
        std::vector<unsigned char> expected;
        for (int p = 0; p < c.packets; ++p) {
            std::string data(1024, '\0');
            // The start value moves by 7 from packet to packet, so data stored at a neighbouring
            // packet's place would differ from what is expected.
            for (int i = 0; i < 1024; ++i) data[i] = static_cast<char>((p * 7 + i) & 0xFF);
            expected.insert(expected.end(), data.begin(), data.end());
            ASSERT_EQ(Feed(t, PacketReply(1024, data)), ScreenStep::kSendRequest) << c.model << " " << p;
        }
        // The index has reached the count, so this reply ends the image as soon as its header is
        // there. Had its x bytes been stored over the image, the comparison below would show it.
        EXPECT_EQ(Feed(t, PacketReply(1024, std::string(1024, 'x'))), ScreenStep::kImageComplete) << c.model;
        // Only the bytes sent are compared: 150 packets are 153600 bytes, a part of the group B
        // buffer that also takes 600 packets.
        const unsigned char* raw = c.groupA ? t.GroupA() : t.GroupB();
        EXPECT_EQ(std::vector<unsigned char>(raw, raw + expected.size()), expected) << c.model;
    }
}

// A length above a packet's data is never copied: the Web client hears "#110" and the transfer starts again
// at packet 0.
TEST(RemoteScreenshot, PacketsThatDoNotFitAreRefused) {
    // 0x401 is 1025, one byte above a packet's 1024, and comes as the last of 510 packets; 0xFFFF
    // is the most that four digits can say. The header alone decides: the length is tested before
    // any wait for the data.
    const struct {
        const char* what;
        int packets;
        int index;  // packets taken before the bad one
        std::string reply;
    } cases[] = {
        {"length above a packet", 510, 0, PacketReply(0xFFFF, std::string(1024, 'a'))},
        {"length above a packet, late", 510, 509, PacketReply(0x401, std::string(1025, 'a'))},
    };
    for (const auto& c : cases) {
        ScreenshotTransfer t;
        Feed(t, "0290RMODelname.GW415");
        char count[16];
        std::snprintf(count, sizeof count, "%x", c.packets);
        Feed(t, std::string("1010SCREen:IMAGe:BMP:PACKsum.") + count);
        // Good packets first bring the index to 509 in the second case, so that its return to 0
        // can be seen.
        for (int p = 0; p < c.index; ++p)
            ASSERT_EQ(Feed(t, PacketReply(1024, std::string(1024, 'b'))), ScreenStep::kSendRequest);
        EXPECT_EQ(Feed(t, c.reply), ScreenStep::kAnswerFailure) << c.what;
        EXPECT_EQ(t.PacketIndex(), 0) << c.what;
    }
}

TEST(RemoteScreenshot, AFailedRequestAnswersFailureAndStartsOver) {
    ScreenshotTransfer t;
    Feed(t, "0290RMODelname.GW435");
    Feed(t, "1010SCREen:IMAGe:BMP:PACKsum.1fe");
    Feed(t, PacketReply(4, "abcd"));
    ASSERT_EQ(t.PacketIndex(), 1);
    // The transfer does not send anything itself and cannot notice a failed send: its caller has
    // to report one through Failed().
    EXPECT_EQ(t.Failed(), ScreenStep::kAnswerFailure);
    EXPECT_EQ(t.PacketIndex(), 0);
}

// A screen fetched packet by packet is saved under the client's path and shows the device's
// pixels: group A as sent, group B at 600 packets as sent, at 150 packets turned half round.
TEST(RemoteScreenshot, ACollectedScreenIsSavedAndShowsTheDevicesPixels) {
    testing_support::TempDir dir;
    ::mkdir(dir.File("D").c_str(), 0755);
    // Drive letters become directories below driveRoot, so D:\shots\a.bmp is found at
    // D/shots/a.bmp in the temporary directory. Only D is made beforehand; the shots directory has
    // to come from the save.
    platform::ScopedEnvironment drives([&](platform::Environment& e) { e.driveRoot = dir.path(); });
    const struct {
        const char* model;
        int packets, width, height;
        bool groupA, turned;
        const char* file;
    } cases[] = {
        {"GW435", 510, 480, 272, true, false, "a.bmp"},
        {"GW520", 600, 640, 480, false, false, "b.png"},
        {"gw52x", 150, 320, 240, false, true, "c.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const int bytesPerPixel = c.groupA ? 4 : 2;
        // The device's pixels, its first row first.
        auto rgb565 = [](int x, int y) { return static_cast<std::uint16_t>((x * 7 + y * 13) & 0xFFFF); };
        std::string screen;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                if (c.groupA) {
                    // The bytes are blue, green, red and one that is not a colour, the order the
                    // comparison at the end expects.
                    screen += {static_cast<char>(x), static_cast<char>(y), static_cast<char>(x + y), '\0'};
                } else {
                    const std::uint16_t v = rgb565(x, y);
                    // A 16-bit pixel is sent low byte first.
                    screen += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
                }
            }
        }
        // The sizes fill the packets exactly: 480*272*4 = 522240 = 510*1024, 640*480*2 = 614400 =
        // 600*1024 and 320*240*2 = 153600 = 150*1024.
        ASSERT_EQ(screen.size(), static_cast<std::size_t>(c.packets) * 1024);
        ASSERT_EQ(screen.size(), static_cast<std::size_t>(c.width * c.height * bytesPerPixel));
        ScreenshotTransfer t;
        Feed(t, std::string("0290RMODelname.") + c.model);
        char count[16];
        std::snprintf(count, sizeof count, "%x", c.packets);
        Feed(t, std::string("1010SCREen:IMAGe:BMP:PACKsum.") + count);
        for (int p = 0; p < c.packets; ++p)
            ASSERT_EQ(Feed(t, PacketReply(1024, screen.substr(p * 1024, 1024))), ScreenStep::kSendRequest);
        // A header with length 0 is enough here, since the data of the closing reply are not used.
        ASSERT_EQ(Feed(t, PacketReply(0, "")), ScreenStep::kImageComplete);
        // PacketCount() keeps its value after the image is complete; the save passes it on, and it
        // is what separates the two group B sizes.
        ASSERT_TRUE(SaveRemoteScreenshot(t, std::string("D:\\shots\\") + c.file));

        testing_support::DecodedImage image;
        std::string why;
        ASSERT_TRUE(testing_support::DecodeImageFile(dir.File(std::string("D/shots/") + c.file), image, why))
            << why;
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        EXPECT_EQ(testing_support::PixelMismatches(
                      image,
                      [&](int x, int y) {
                          // Half a turn mirrors both axes: at 320x240 the image's pixel (0, 0)
                          // shows the device's pixel (319, 239).
                          const int dx = c.turned ? c.width - 1 - x : x;
                          const int dy = c.turned ? c.height - 1 - y : y;
                          if (c.groupA)
                              return static_cast<std::uint32_t>(((dx + dy) & 0xFF) << 16 | (dy & 0xFF) << 8 |
                                                                (dx & 0xFF));
                          const std::uint16_t v = rgb565(dx, dy);
                          // Each 5 or 6 bit colour moves to the top of its byte and the low bits
                          // stay 0, so 0xFFFF becomes 0xF8FCF8, not 0xFFFFFF.
                          return static_cast<std::uint32_t>(((v >> 8) & 0xF8) << 16 | ((v >> 3) & 0xFC) << 8 |
                                                            ((v << 3) & 0xFF));
                      }),
                  "");
    }
}

}  // namespace
