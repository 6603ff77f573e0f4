#include "platform/program_path.h"

#include <limits.h>
#include <unistd.h>

#include "platform/environment.h"

namespace platform {

std::string ProgramFilePath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

namespace {

// The program file's directory, read once: the running program stays where it was started, and
// the log asks for it with every line.
const std::string& ProgramDirectory() {
    static const std::string* directory = new std::string(DirectoryOf(ProgramFilePath()));
    return *directory;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace platform

std::string GetModuleDirectory() {
    std::string dir = platform::CurrentEnvironment()->programDirectory;
    if (dir.empty()) return platform::ProgramDirectory();
    if (dir.back() != '/') dir += '/';
    return dir;
}
