#include "platform/drives.h"

#include <sys/stat.h>

#include <mutex>

namespace platform {
namespace {

std::mutex g_rootMutex;
std::string g_root;

}  // namespace

void SetDriveRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root = root;
    if (!g_root.empty() && g_root.back() != '/') g_root += '/';
}

std::string DriveRoot() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_root;
}

std::uint32_t LogicalDriveMask() {
    std::string root = DriveRoot();
    if (root.empty()) return 0;
    std::uint32_t mask = 0;
    for (int i = 0; i < 26; ++i) {
        struct stat st {};
        std::string dir = root + static_cast<char>('A' + i);
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << i;
    }
    return mask;
}

}  // namespace platform
