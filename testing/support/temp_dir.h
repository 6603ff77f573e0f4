// A fresh directory per test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // With its trailing '/'.
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

std::string ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::string& bytes);
// What the system's md5sum says of the file: 32 hexadecimal characters, or empty.
std::string Md5sumOf(const std::string& path);

}  // namespace testing_support
