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

// The directory of the running program file, with its trailing '/': where the service keeps its
// ini file, its log and its definitions (a test gives its own through the environment's program
// directory, platform/environment.h). Named as the service has always called it.
std::string GetModuleDirectory();
