#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/program_path.h"

namespace platform {
namespace {

bool AllDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// The short name the kernel keeps, for processes whose program link we may not read.
std::string CommandName(const std::string& procDir) {
    int fd = ::open((procDir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return std::string();
    std::string name(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

bool ListProcessImageNames(std::vector<std::string>& names) {
    names.clear();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    while (dirent* entry = ::readdir(proc)) {
        if (!AllDigits(entry->d_name)) continue;
        std::string procDir = std::string("/proc/") + entry->d_name;
        char target[PATH_MAX];
        ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0) {
            std::string path(target, static_cast<std::size_t>(n));
            static const std::string deleted = " (deleted)";
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
                path.resize(path.size() - deleted.size());
            }
            names.push_back(FileNameOf(path));
        } else if (errno == EACCES || errno == EPERM) {
            std::string name = CommandName(procDir);
            if (!name.empty()) names.push_back(name);
        }
        // Kernel threads have no program file and no image name; ended processes are gone.
    }
    ::closedir(proc);
    return !names.empty();
}

}  // namespace platform
