#include "log_capture.h"

#include <cstdio>

#include "platform/codepage.h"
#include "temp_dir.h"

// The service's log (core/log.h), where the binary has it.
void FlushLogRepeats() __attribute__((weak));

namespace testing_support {
namespace {

// "yyyy-mm-dd hh:mm:ss -- "
bool IsTimePrefix(const std::string& line) {
    static const char shape[] = "9999-99-99 99:99:99 -- ";
    if (line.size() < 23) return false;
    for (int i = 0; i < 23; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> ReadLogLines(const std::string& dir) {
    std::string bytes = ReadFileBytes(dir + "ZolServerLOG.txt");
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            messages.push_back("<malformed>");
            break;
        }
        std::string line = bytes.substr(start, end - start);
        start = end + 2;
        if (!IsTimePrefix(line)) {
            messages.push_back("<malformed>");
            continue;
        }
        messages.push_back(platform::GbkToUtf8Lossy(line.substr(23)));
    }
    return messages;
}

namespace {

// "... repeated N times", or a flood's "... repeated N times from M address(es)".
bool IsRepeatsLine(const std::string& line, unsigned long& repeats) {
    int used = 0;
    if (std::sscanf(line.c_str(), "... repeated %lu times%n", &repeats, &used) != 1 || used == 0)
        return false;
    const std::string rest = line.substr(static_cast<std::size_t>(used));
    if (rest.empty()) return true;
    unsigned long from = 0;
    char word[12] = {};
    int tail = 0;
    return std::sscanf(rest.c_str(), " from %lu %11s%n", &from, word, &tail) == 2 &&
           static_cast<std::size_t>(tail) == rest.size() &&
           (std::string(word) == "address" || std::string(word) == "addresses");
}

}  // namespace

std::vector<std::string> ReadLogMessages(const std::string& dir) {
    // A test that logs in its own process has its last line's repeats counted up to now: the log
    // writes them a second later or before the next other line. Weak, so binaries without the
    // service's log need none.
    if (FlushLogRepeats != nullptr) FlushLogRepeats();
    std::vector<std::string> messages;
    for (std::string& line : ReadLogLines(dir)) {
        unsigned long repeats = 0;
        if (!messages.empty() && IsRepeatsLine(line, repeats)) {
            const std::string last = messages.back();
            messages.insert(messages.end(), repeats, last);
            continue;
        }
        messages.push_back(std::move(line));
    }
    return messages;
}

}  // namespace testing_support
