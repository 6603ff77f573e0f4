#include "platform/drives.h"

#include <sys/stat.h>

#include "platform/environment.h"

namespace platform {

std::string DriveRoot() {
    std::string root = CurrentEnvironment()->driveRoot;
    if (!root.empty() && root.back() != '/') root += '/';
    return root;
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
