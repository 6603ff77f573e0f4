// Where the running program file lies.
#pragma once

#include <string>

namespace platform {

// The absolute path of the running program file; empty when it cannot be read.
std::string ProgramFilePath();

// The directory part of `path` with its trailing '/' (empty when `path` has no '/').
std::string DirectoryOf(const std::string& path);

// The file-name part of `path`: what follows its last '/'.
std::string FileNameOf(const std::string& path);

}  // namespace platform
