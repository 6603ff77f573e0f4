// Shape tests for texts from settings, peers and commands. No side effects, no log lines.
#pragma once

#include <cstdint>
#include <string>

bool IsDateTimeText(const std::u16string& text);
bool IsDateText(const std::u16string& text);
bool IsIpv4Text(const char16_t* text);
bool IsIpv4String(const std::u16string& text);
bool IsLocalPathText(int withDot, const std::u16string& text);
bool IsDigitsText(const std::u16string& text);
bool IsPresentDriveText(const std::u16string& text);
// The same test against an explicit drive mask (bit 0 for A).
bool IsPresentDriveText(const std::u16string& text, std::uint32_t driveMask);
bool FileExists(const std::u16string& path);
bool IsCodeDigitsText(const std::u16string& text);
bool IsSerialOrZeroText(const std::u16string& text);
bool IsMacAddressText(const char* text);
