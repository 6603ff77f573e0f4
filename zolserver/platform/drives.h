// Drive letters of client paths, and the one confined open through which every file a client
// names is read or written. A drive letter X is present when the directory X below the
// environment's drive root exists (platform/environment.h); without a drive root, no drive is
// present. A client path is a Windows path, "X:\dir\name": it lies below the drive root as
// "X/dir/name", the letter upper-cased. Nothing a client names leaves the root: a part that is
// empty, "." or "..", holds '/' or a control character, or any symbolic link on the way is refused,
// and the check is the open itself, so a directory swapped for a link afterwards changes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The drive root with its trailing '/'; empty when there is none.
std::string DriveRoot();
// Bit 0 for A, bit 25 for Z.
std::uint32_t LogicalDriveMask();

// A descriptor that closes itself.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    void Reset(int fd = -1);
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// A name that stays in its directory: not empty, not "." or "..", no '/', no control character.
bool IsPlainPathPart(std::string_view part);

// "X:" or "X:\a\b" as its parts below the drive root: "X" (upper case), "a", "b", each UTF-8.
// False when the text is no such path or a part is not plain.
bool MapDrivePath(std::u16string_view path, std::vector<std::string>& parts);

// Opens `parts` (plain names) below the directory `base` without following any link: openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS where the kernel has it,
// else one part at a time with O_NOFOLLOW from `base`. `flags` are those of open(2) (O_CLOEXEC
// and O_NOFOLLOW are added). -1 (errno set) when it fails.
int OpenBeneath(int base, const std::vector<std::string>& parts, int flags, mode_t mode = 0);

enum class DriveDirectory {
    kFound,
    kDriveMissing,       // the drive's folder is not there
    kBelowDriveMissing,  // the drive is present, a directory below it is not
    kRefused,            // no drive root, a link on the way, not a directory
};
// Opens the directory `parts` (the drive's folder first) below the drive root; with `make`, makes
// the missing directories below a present drive (mode 0755).
DriveDirectory OpenDriveDirectory(const std::vector<std::string>& parts, bool make, FileDescriptor& out);

// Opens the regular file `parts` (the drive's folder first) below the drive root for reading.
// Invalid when there is no drive root, the file is not there or is no regular file, or a link
// is on the way.
FileDescriptor OpenDriveFileForReading(const std::vector<std::string>& parts);

}  // namespace platform
