/*
 * Opens files and directories that clients name by drive letter, without letting a name lead out
 * of the drive root. MapDrivePath cuts the text into plain parts; OpenDriveDirectory and
 * OpenDriveFileForReading open the root itself and hand its descriptor with such parts to
 * OpenBeneath, which does the confined open. The root is read from the current environment on each
 * call, so a newly installed one counts from the next open.
 */
#include "platform/drives.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/codepage.h"
#include "platform/environment.h"

namespace platform {

namespace {

// Cleared once the kernel has said it has no openat2 (or a filter forbids it).
std::atomic<bool> g_haveOpenat2{true};

// Needs at least one part. Each directory is opened relative to the one before it, and Reset
// closes the previous descriptor only once the next is open; base stays open, as it belongs to the
// caller.
int OpenStepByStep(int base, const std::vector<std::string>& parts, int flags, mode_t mode) {
    FileDescriptor directory;
    int at = base;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        directory.Reset(fd);
        at = fd;
    }
    return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

FileDescriptor::~FileDescriptor() { Reset(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

// Must not be given the descriptor already held: it would be closed and its number kept.
void FileDescriptor::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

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

bool IsPlainPathPart(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    // Read as unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and
    // count as a control character.
    for (unsigned char c : part) {
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// On false, parts may still hold the parts read so far.
bool MapDrivePath(std::u16string_view path, std::vector<std::string>& parts) {
    parts.clear();
    if (path.size() < 2 || path[1] != u':') return false;
    char16_t letter = path[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
    if (letter < u'A' || letter > u'Z') return false;
    parts.emplace_back(1, static_cast<char>(letter));
    if (path.size() == 2) return true;
    if (path[2] != u'\\') return false;
    // A trailing backslash leaves an empty last part, which is refused: for "D:\" the search
    // starts at 3, the end of the text, and yields nothing.
    std::size_t start = 3;
    while (true) {
        const std::size_t end = path.find(u'\\', start);
        std::string part;
        if (!Utf16ToUtf8(path.substr(start, end == std::u16string_view::npos ? end : end - start), part) ||
            !IsPlainPathPart(part))
            return false;
        parts.push_back(std::move(part));
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

int OpenBeneath(int base, const std::vector<std::string>& parts, int flags, mode_t mode) {
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    for (const std::string& part : parts) {
        if (!IsPlainPathPart(part)) {
            errno = EINVAL;
            return -1;
        }
    }
    if (g_haveOpenat2.load(std::memory_order_relaxed)) {
        std::string joined = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) joined += "/" + parts[i];
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, base, joined.c_str(), &how, sizeof how);
        // Other errors are final, so a refused link or a missing name reaches the caller with its
        // errno. ENOSYS switches openat2 off for later calls; EPERM leads to the step-by-step open
        // for this call alone.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        // EPERM: a filter that forbids the call (the confined walk says whether access is refused).
        if (errno == ENOSYS) g_haveOpenat2.store(false, std::memory_order_relaxed);
    }
    return OpenStepByStep(base, parts, flags, mode);
}

// The wanted directory is in out only on kFound; after other results out can hold the root or the
// last directory reached.
DriveDirectory OpenDriveDirectory(const std::vector<std::string>& parts, bool make, FileDescriptor& out) {
    const std::string root = DriveRoot();
    if (root.empty() || parts.empty()) return DriveDirectory::kRefused;
    out.Reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.Valid()) return DriveDirectory::kRefused;
    const int whole = OpenBeneath(out.Get(), parts, O_RDONLY | O_DIRECTORY);
    if (whole >= 0) {
        out.Reset(whole);
        return DriveDirectory::kFound;
    }
    if (errno != ENOENT) return DriveDirectory::kRefused;
    // Something is missing: find it one part at a time, each opened below the last.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::vector<std::string> step{parts[i]};
        int fd = OpenBeneath(out.Get(), step, O_RDONLY | O_DIRECTORY);
        if (fd < 0 && errno == ENOENT) {
            // The drive's own folder is not made even with make set, since its presence is what
            // makes the drive exist.
            if (i == 0) return DriveDirectory::kDriveMissing;
            if (!make) return DriveDirectory::kBelowDriveMissing;
            // One that cannot be made shows when it is opened.
            ::mkdirat(out.Get(), parts[i].c_str(), 0755);
            // Opened through OpenBeneath again, so a link that took the name meanwhile is refused.
            fd = OpenBeneath(out.Get(), step, O_RDONLY | O_DIRECTORY);
        }
        if (fd < 0) return DriveDirectory::kRefused;
        out.Reset(fd);
    }
    return DriveDirectory::kFound;
}

FileDescriptor OpenDriveFileForReading(const std::vector<std::string>& parts) {
    const std::string root = DriveRoot();
    if (root.empty() || parts.empty()) return FileDescriptor();
    const FileDescriptor base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.Valid()) return FileDescriptor();
    // O_NONBLOCK: a FIFO under the name must not hold the open; a regular file ignores it.
    FileDescriptor file(OpenBeneath(base.Get(), parts, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    // The type is checked on the open descriptor, not by name, so the file checked is the file
    // that will be read.
    struct stat st {};
    if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileDescriptor();
    return file;
}

}  // namespace platform
