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
// ini file, its log and its definitions. Named as the service has always called it.
std::string GetModuleDirectory();

// Tests put the program directory (the ini file and the log) into a directory of their own;
// an empty text returns to the directory of the program file.
void SetModuleDirectoryForTesting(const std::string& dir);
