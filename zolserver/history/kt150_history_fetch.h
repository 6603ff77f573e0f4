// Fetching a KT150 history file by FTP and decoding it into the buffer of its kind.
//
// The caller holds its sequence's instrument and local file locks (Kt150SequenceLock) and has
// set g_ftpRemoteDir to the slot directory and g_ftpFileName to the file name with the kind's
// extension. `fileName` (without extension) serves only for the log lines. True when the file was
// downloaded into the program directory (at most the kind's largest file, within the transfer
// time) and, for every kind but CM, decoded into its buffer; the buffer is left as it was on any
// failure. The local file stays for the caller to delete (GetFtpLocalPath).
//
// The buffers are the whole service's: the download runs without g_deviceFtpLock, the decode
// under it, and `use` (when given) right after a successful decode in the same hold, so that what
// it reads is this file's.
#pragma once

#include <functional>
#include <string_view>

using Kt150HistoryUse = std::function<void()>;

bool FetchKt150CmHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                         const Kt150HistoryUse& use = {});
bool FetchKt150QamHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                          const Kt150HistoryUse& use = {});
bool FetchKt150LimitHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                            const Kt150HistoryUse& use = {});
bool FetchKt150TiltHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                           const Kt150HistoryUse& use = {});
bool FetchKt150SpectrumHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                               const Kt150HistoryUse& use = {});
bool FetchKt150LevelHistory(std::u16string_view fileName, std::u16string_view ipAddress,
                            const Kt150HistoryUse& use = {});
