// Fetching a KT150 history file by FTP and decoding it into the buffer of its kind.
//
// The caller holds g_deviceFtpLock for its whole sequence and has set g_ftpRemoteDir to the slot
// directory and g_ftpFileName to the file name with the kind's extension. `fileName` (without
// extension) serves only for the log lines. True when the file was downloaded into the program
// directory and, for every kind but CM, decoded into its buffer; the buffer is left as it was on
// any failure. The local file stays for the caller to delete (GetFtpLocalPath).
#pragma once

#include <string_view>

bool FetchKt150CmHistory(std::u16string_view fileName, std::u16string_view ipAddress);
bool FetchKt150QamHistory(std::u16string_view fileName, std::u16string_view ipAddress);
bool FetchKt150LimitHistory(std::u16string_view fileName, std::u16string_view ipAddress);
bool FetchKt150TiltHistory(std::u16string_view fileName, std::u16string_view ipAddress);
bool FetchKt150SpectrumHistory(std::u16string_view fileName, std::u16string_view ipAddress);
bool FetchKt150LevelHistory(std::u16string_view fileName, std::u16string_view ipAddress);
