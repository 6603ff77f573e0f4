#include "connections/netport/file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/codepage.h"
#include "platform/drives.h"

namespace {

// Splits a Windows path at its last '\' into its directory's folders and its file name.
bool SplitSavePath(std::u16string_view path, std::vector<std::string>& directory, std::string& fileName) {
    if (!platform::MapDrivePath(path, directory) || directory.size() < 2) return false;
    fileName = std::move(directory.back());
    directory.pop_back();
    return true;
}

// A name for a file being written beside its final name, unique within the process; it starts
// with '.' so that a reader of the directory takes it for no saved file.
std::string PartialFileName() {
    static std::atomic<unsigned long> counter{0};
    return ".zol-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".partial";
}

}  // namespace

bool CheckSavePath(const std::u16string& path) {
    std::vector<std::string> parts;
    std::string fileName;
    if (!SplitSavePath(path, parts, fileName)) return false;
    platform::FileDescriptor directory;
    const platform::DriveDirectory state = platform::OpenDriveDirectory(parts, false, directory);
    return state == platform::DriveDirectory::kFound || state == platform::DriveDirectory::kBelowDriveMissing;
}

bool WriteSaveFile(const std::string& path, const std::function<bool(std::FILE*)>& write) {
    std::u16string path16;
    std::vector<std::string> parts;
    std::string fileName;
    if (!platform::GbkToUtf16(path, path16) || !SplitSavePath(path16, parts, fileName)) return false;
    platform::FileDescriptor directory;
    if (platform::OpenDriveDirectory(parts, true, directory) != platform::DriveDirectory::kFound)
        return false;
    // A link under the file's name is refused, as a link on the way is: the rename below would
    // replace the link rather than write where it points, but the client named a file, not a link.
    struct stat existing {};
    if (::fstatat(directory.Get(), fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode))
        return false;

    const std::string partial = PartialFileName();
    const int fd = platform::OpenBeneath(directory.Get(), {partial}, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    std::FILE* file = ::fchmod(fd, 0644) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        ::close(fd);
        ::unlinkat(directory.Get(), partial.c_str(), 0);
        return false;
    }
    bool written = write(file);
    written = std::fflush(file) == 0 && written && std::ferror(file) == 0;
    written = std::fclose(file) == 0 && written;
    if (written && ::renameat(directory.Get(), partial.c_str(), directory.Get(), fileName.c_str()) == 0)
        return true;
    ::unlinkat(directory.Get(), partial.c_str(), 0);
    return false;
}

bool SaveReceivedFile(const std::string& path, const char* bytes, int count) {
    if (count < 0 || (count > 0 && bytes == nullptr)) return false;
    return WriteSaveFile(path, [bytes, count](std::FILE* file) {
        return count == 0 || std::fwrite(bytes, 1, static_cast<std::size_t>(count), file) ==
                                 static_cast<std::size_t>(count);
    });
}
