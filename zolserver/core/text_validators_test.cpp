/*
 * Feeds accepted and refused texts to the validators, mostly through a shared table runner. Where
 * a validator depends on the system, the test supplies its own: an explicit drive mask, a
 * temporary directory standing in as the drive root, or a directory with one known file. Several
 * accepted rows look wrong as values, because they pin that only the shape is tested.
 */
#include "core/text_validators.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/drives.h"
#include "platform/environment.h"
#include "temp_dir.h"

namespace {

// One row for a validator that takes a UTF-16 string and nothing else.
struct Case {
    std::u16string text;
    bool expected;
};

// Takes a pointer to the validator, so tests with the same signature need only their rows. The
// message narrows each character to a byte, so non-ASCII input prints garbled.
void ExpectAll(bool (*test)(const std::u16string&), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(test(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
    }
}

TEST(TextValidatorsTest, DateTimeText) {
    // The nineteen digits pass because a digit may stand at a separator's index, but a separator
    // may only stand at its own: "23-59:59" has a '-' where the pattern wants ':'.
    ExpectAll(IsDateTimeText, {
                                  {u"2024-01-31 23:59:59", true},
                                  {u"1234567890123456789", true},  // nineteen digits
                                  {u"2024-99-99 99:99:99", true},  // no calendar test
                                  {u"2024/01/31 23:59:59", false},
                                  {u"2024-01-31T23:59:59", false},
                                  {u"2024-01-31 23:59:5", false},
                                  {u"2024-01-31 23:59:590", false},
                                  {u"2024-01-31 23-59:59", false},  // separator in the wrong place
                                  {u"", false},
                                  {u"２０２４-01-31 23:59:59", false},  // full-width digits are no digits
                              });
}

TEST(TextValidatorsTest, DateText) {
    // "2024013100" has ten digits, the length of the pattern, and therefore passes without
    // separators; "2024:01:31" has the length but the wrong separators.
    ExpectAll(IsDateText, {{u"2024-01-31", true},
                           {u"2024013100", true},
                           {u"24-01-31", false},
                           {u"2024-01-3a", false},
                           {u"2024:01:31", false},
                           {u"", false}});
}

TEST(TextValidatorsTest, Ipv4TextNeedsFourPartsOfOneToThreeDigits) {
    const std::vector<Case> cases = {
        {u"192.168.1.1", true}, {u"010.000.000.001", true}, {u"0.0.0.0", true},    {u"255.255.255.255", true},
        {u"256.1.1.1", false},  {u"1.2.3", false},          {u"1.2.3.4.5", false}, {u"a.b.c.d", false},
        {u"10..20.30", false},  {u"10.20.30.", false},      {u".10.20.30", false}, {u"1.2.3.4 ", false},
        {u" 1.2.3.4", false},   {u"1.2.3.0004", false},     {u"1.2.3.-4", false},  {u"1.2.3.4444444", false},
        {u"", false},           {u"localhost", false},
    };
    ExpectAll(IsIpv4String, cases);
    // The pointer version must agree with the string version on every row; null is checked
    // separately because only the pointer version can receive it.
    for (const Case& c : cases) EXPECT_EQ(IsIpv4Text(c.text.c_str()), c.expected);
    EXPECT_FALSE(IsIpv4Text(nullptr));
}

TEST(TextValidatorsTest, LocalPathText) {
    struct PathCase {
        int flag;
        std::u16string text;
        bool expected;
    };
    // Flag 1 demands a dot and flag 0 forbids one, which is why "D\x.txt" appears with both
    // results. "D:\x.txt" fails because its backslash is the third character, and "\dir" because
    // it is the first.
    const PathCase cases[] = {
        {1, u"D\\x.txt", true}, {1, u"D:\\x.txt", false}, {0, u"D\\dir", true}, {0, u"D\\x.txt", false},
        {1, u"D\\dir", false},  {0, u"", false},          {0, u"Ddir", false},  {0, u"\\dir", false},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(IsLocalPathText(c.flag, c.text), c.expected) << std::string(c.text.begin(), c.text.end());
    }
}

TEST(TextValidatorsTest, DigitsCodesAndSerials) {
    ExpectAll(IsDigitsText,
              {{u"", false}, {u"0", true}, {u"12a", false}, {u"-1", false}, {u"0123456789", true}});
    // Three and four digits pass with any first digit, five only with a leading 0, and two or six
    // not at all.
    ExpectAll(IsCodeDigitsText, {{u"101", true},
                                 {u"1010", true},
                                 {u"01010", true},
                                 {u"10101", false},
                                 {u"12", false},
                                 {u"101010", false},
                                 {u"1a1", false},
                                 {u"", false}});
    // "0" is the one short form accepted; otherwise the length must be exactly sixteen, so the
    // rows with fifteen and seventeen digits fail.
    ExpectAll(IsSerialOrZeroText, {{u"0", true},
                                   {u"1234567890123456", true},
                                   {u"00", false},
                                   {u"123456789012345", false},
                                   {u"12345678901234567", false},
                                   {u"123456789012345a", false},
                                   {u"", false}});
}

TEST(TextValidatorsTest, MacAddressText) {
    // Each joint is checked alone, so a mix of ':' and '-' passes. "001:A:2B:3C:4D:5E" has the
    // right seventeen characters but a digit where the first joint belongs.
    const std::pair<const char*, bool> cases[] = {
        {"00:1A:2b:3C:4d:5E", true},   {"00-1A-2B:3C-4D-5E", true},
        {"001A2B3C4D5E", false},       {"00:1A:2B:3C:4D:5G", false},
        {"00:1A:2B:3C:4D:5E:", false}, {"001:A:2B:3C:4D:5E", false},
        {"00:1A:2B:3C:4D5E", false},   {"", false},
        {"00.1A.2B.3C.4D.5E", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(IsMacAddressText(text), expected) << text;
    EXPECT_FALSE(IsMacAddressText(nullptr));
    // A writable buffer, compared again after the call, shows that the test leaves its argument
    // unchanged.
    char own[] = "00:1a:2b:3c:4d:5e";
    EXPECT_TRUE(IsMacAddressText(own));
    EXPECT_STREQ(own, "00:1a:2b:3c:4d:5e");
}

TEST(TextValidatorsTest, PresentDriveFollowsTheDriveMask) {
    // Bit 0 is A, so bits 2 and 3 stand for C and D, a mask of 12.
    const std::uint32_t cAndD = (1u << 2) | (1u << 3);
    EXPECT_TRUE(IsPresentDriveText(u"c:", cAndD));
    EXPECT_TRUE(IsPresentDriveText(u"D:", cAndD));
    EXPECT_FALSE(IsPresentDriveText(u"E:", cAndD));
    EXPECT_FALSE(IsPresentDriveText(u"C:\\", cAndD));
    EXPECT_FALSE(IsPresentDriveText(u"C", cAndD));
    EXPECT_FALSE(IsPresentDriveText(u"", cAndD));

    testing_support::TempDir root;
    {
        // Within this scope drives are looked up under the temporary directory: D: is absent until
        // a directory "D" is created there, and is then found by its small letter too.
        platform::ScopedEnvironment drives([&root](platform::Environment& e) { e.driveRoot = root.path(); });
        EXPECT_FALSE(IsPresentDriveText(u"D:"));
        std::filesystem::create_directory(root.File("D"));
        EXPECT_TRUE(IsPresentDriveText(u"d:"));
    }
    // Expects D: to be gone again once the replaced environment has gone out of scope.
    EXPECT_FALSE(IsPresentDriveText(u"D:"));
}

TEST(TextValidatorsTest, FileExistsHonoursWildcardsAndDirectories) {
    testing_support::TempDir dir;
    ASSERT_TRUE(testing_support::WriteFileBytes(dir.File("shot.bmp"), "x"));
    // Widens byte by byte, which is correct only while the temporary path is ASCII.
    auto u16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
    EXPECT_TRUE(FileExists(u16(dir.File("shot.bmp"))));
    EXPECT_TRUE(FileExists(u16(dir.File("*.bmp"))));
    // A directory counts as existing, not only a regular file.
    EXPECT_TRUE(FileExists(u16(dir.path())));
    EXPECT_FALSE(FileExists(u16(dir.File("*.png"))));
    EXPECT_FALSE(FileExists(u16(dir.File("none.bmp"))));
    EXPECT_FALSE(FileExists(u""));
}

}  // namespace
