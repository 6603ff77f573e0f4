// Feeds arbitrary bytes to the ini reader as a file's content, and through the code-page
// conversions and cuts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codepage.h"
#include "platform/private_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::u16string wide = platform::GbkToUtf16Lossy(bytes);
    std::string back = platform::Utf16ToGbkLossy(wide);
    if (platform::CutGbk(back, size / 2).size() > size / 2) std::abort();
    std::string utf8;
    if (platform::Utf16ToUtf8(wide, utf8) && platform::CutUtf8(utf8, size / 3).size() > size / 3) std::abort();

    static int fd = memfd_create("ini", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::u16string value;
    for (const char16_t* section : {u"ServerPort", u"s", u""}) {
        for (const char16_t* key : {u"PortSTB", u"k", u""}) {
            platform::ReadProfileValue(path, section, key, value);
            if (platform::GetPrivateProfileString(section, key, u"0", 10, path).size() > 9) std::abort();
        }
    }
    return 0;
}
