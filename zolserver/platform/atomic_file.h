// Whole-file writes that never leave half a file behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Writes `bytes` beside `path`, flushes them and renames the copy over `path` with file mode
// `mode`. False (and `path` unchanged) when any step fails.
bool ReplaceFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);

}  // namespace platform
