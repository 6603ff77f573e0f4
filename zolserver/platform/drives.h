// Drive letters of client paths. A drive letter X is present when the directory X below the
// environment's drive root exists (platform/environment.h); without a drive root, no drive is
// present.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The drive root with its trailing '/'; empty when there is none.
std::string DriveRoot();
// Bit 0 for A, bit 25 for Z.
std::uint32_t LogicalDriveMask();

}  // namespace platform
