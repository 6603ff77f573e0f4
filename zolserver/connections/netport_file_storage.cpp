#include "connections/netport_file_storage.h"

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

// The state of a save path's directory below the drive root.
enum class DirectoryState {
    kFound,
    kDriveMissing,       // the drive's folder is not there
    kBelowDriveMissing,  // the drive is present, a directory below it is not
    kRefused,            // no drive root, a part that could leave it, a link, not a directory
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

// A part of a path that stays where it is named: not empty, not "." or "..", no '/', no control
// character.
bool IsPlainPart(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// "X:" or "X:\a\b" as the folders below the drive root: "X" (upper case), "a", "b".
bool MapDirectory(std::u16string_view directory, std::vector<std::string>& parts) {
    parts.clear();
    if (directory.size() < 2 || directory[1] != u':') return false;
    char16_t letter = directory[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
    if (letter < u'A' || letter > u'Z') return false;
    parts.emplace_back(1, static_cast<char>(letter));
    if (directory.size() == 2) return true;
    if (directory[2] != u'\\') return false;
    std::size_t start = 3;
    while (true) {
        const std::size_t end = directory.find(u'\\', start);
        std::string part;
        if (!platform::Utf16ToUtf8(
                directory.substr(start, end == std::u16string_view::npos ? end : end - start), part) ||
            !IsPlainPart(part))
            return false;
        parts.push_back(std::move(part));
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

// Opens the directory of `parts` below the drive root without following a link; with `make`,
// makes the missing directories below a present drive (a directory that cannot be made shows when
// it is opened).
DirectoryState OpenDirectory(const std::vector<std::string>& parts, bool make, Descriptor& out) {
    const std::string root = platform::DriveRoot();
    if (root.empty()) return DirectoryState::kRefused;
    out.Reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.Get() < 0) return DirectoryState::kRefused;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(out.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (i == 0) return DirectoryState::kDriveMissing;
            if (!make) return DirectoryState::kBelowDriveMissing;
            ::mkdirat(out.Get(), name, 0755);
            fd = ::openat(out.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return DirectoryState::kRefused;
        out.Reset(fd);
    }
    return DirectoryState::kFound;
}

// Splits a Windows path at its last '\' into its directory's folders and its file name.
bool SplitSavePath(std::u16string_view path, std::vector<std::string>& directory, std::string& fileName) {
    const std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string_view::npos) return false;
    return MapDirectory(path.substr(0, slash), directory) &&
           platform::Utf16ToUtf8(path.substr(slash + 1), fileName) && IsPlainPart(fileName);
}

// A name for a file being written beside its final name, unique within the process; it starts
// with '.' so that a reader of the directory takes it for no saved file.
std::string PartialFileName() {
    static std::atomic<unsigned long> counter{0};
    return ".zol-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".partial";
}

}  // namespace

bool CheckSavePath(const std::u16string& path) {
    const std::size_t slash = path.rfind(u'\\');
    std::vector<std::string> parts;
    if (!MapDirectory(std::u16string_view(path).substr(0, slash == std::u16string::npos ? 0 : slash), parts))
        return false;
    Descriptor directory;
    const DirectoryState state = OpenDirectory(parts, false, directory);
    return state == DirectoryState::kFound || state == DirectoryState::kBelowDriveMissing;
}

bool WriteSaveFile(const std::string& path, const std::function<bool(std::FILE*)>& write) {
    std::u16string path16;
    std::vector<std::string> parts;
    std::string fileName;
    if (!platform::GbkToUtf16(path, path16) || !SplitSavePath(path16, parts, fileName)) return false;
    Descriptor directory;
    if (OpenDirectory(parts, true, directory) != DirectoryState::kFound) return false;
    // A link under the file's name is refused, as a link on the way is: the rename below would
    // replace the link rather than write where it points, but the client named a file, not a link.
    struct stat existing {};
    if (::fstatat(directory.Get(), fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode))
        return false;

    const std::string partial = PartialFileName();
    const int fd = ::openat(directory.Get(), partial.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
