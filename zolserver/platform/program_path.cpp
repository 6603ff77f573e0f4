#include "platform/program_path.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace platform {

std::string ProgramFilePath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string DirectoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace platform

namespace {

std::mutex g_moduleDirMutex;
std::string g_moduleDirForTesting;

}  // namespace

std::string GetModuleDirectory() {
    {
        std::lock_guard<std::mutex> lock(g_moduleDirMutex);
        if (!g_moduleDirForTesting.empty()) return g_moduleDirForTesting;
    }
    return platform::DirectoryOf(platform::ProgramFilePath());
}

void SetModuleDirectoryForTesting(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_moduleDirMutex);
    g_moduleDirForTesting = dir;
    if (!g_moduleDirForTesting.empty() && g_moduleDirForTesting.back() != '/') g_moduleDirForTesting += '/';
}
