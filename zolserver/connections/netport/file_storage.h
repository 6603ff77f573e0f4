// Files that NETPORT devices send on a Web client's request (screenshots and SOR traces), saved
// under the path the client set. A client path is a Windows path, "D:\dir\name.ext": it lies
// below the drive root as "D/dir/name.ext", opened through the confined open of platform/drives.h.
// A drive is present when its folder is there; the directories below it are made as a file is
// saved. Nothing leaves the drive root: a path without a drive, a part that is "." or "..", holds
// '/' or a control character, or any symbolic link on the way is refused.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Whether the directory of `path` (UTF-16) is there below the drive root, or can be made there
// (its drive is present), and its file name is one that can be saved. Nothing is created.
bool CheckSavePath(const std::u16string& path);

// Writes `count` bytes to `path` (system code page), making its missing directories; false when
// the file was not written whole.
bool SaveReceivedFile(const std::string& path, const char* bytes, int count);

// Makes the directories of `path` (system code page) below a present drive and writes its file
// through `write` (true when all of it was written). The file appears under its name, mode 0644,
// only once it is written whole; a failed write leaves no file and an older one unchanged.
bool WriteSaveFile(const std::string& path, const std::function<bool(std::FILE*)>& write);
