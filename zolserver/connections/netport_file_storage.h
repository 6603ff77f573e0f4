// Files that NETPORT devices send on a Web client's request (screenshots and SOR traces), saved
// under the path the client set.
#pragma once

#include <string>

// Writes `count` bytes to `path` (system code page); false when the file was not written whole.
bool SaveReceivedFile(const std::string& path, const char* bytes, int count);
