// Drive letters of client paths. A drive letter X is present when the directory X below the
// drive root exists; until a drive root is set, no drive is present.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

void SetDriveRoot(const std::string& root);
std::string DriveRoot();
// Bit 0 for A, bit 25 for Z.
std::uint32_t LogicalDriveMask();

}  // namespace platform
