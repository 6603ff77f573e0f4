#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/codepage.h"
#include "platform/program_path.h"

namespace {

constexpr std::size_t kMaxMessageBytes = 1000;

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

std::mutex& LogMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: threads may log during exit
    return *m;
}

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write errors are not reported to the caller
        done += static_cast<std::size_t>(n);
    }
}

void AppendLine(std::string_view gbkMessage) {
    std::size_t nul = gbkMessage.find('\0');
    if (nul != std::string_view::npos) gbkMessage = gbkMessage.substr(0, nul);
    gbkMessage = platform::CutGbk(gbkMessage, kMaxMessageBytes);

    static std::once_flag tzOnce;
    std::call_once(tzOnce, [] { tzset(); });
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d -- ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    // Lines end in CR LF, and so does every line feed inside a message, as in a text-mode file.
    std::string line = prefix;
    for (char c : gbkMessage) {
        if (c == '\n') line += '\r';
        line += c;
    }
    line += "\r\n";

    std::string dir = GetModuleDirectory();
    if (dir.empty()) return;
    std::string path = dir + "ZolServerLOG.txt";
    // One writer at a time, so that lines from many threads are neither mixed nor lost.
    std::lock_guard<std::mutex> lock(LogMutex());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the line is dropped; logging never stops the service
    WriteAll(fd, line);
    ::close(fd);
}

void WriteLogFormatted(const std::string& gbkFormat, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    int n = std::vsnprintf(small, sizeof small, gbkFormat.c_str(), args);
    std::string message;
    if (n < 0) {
        message.clear();
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        message.assign(small, static_cast<std::size_t>(n));
    } else {
        message.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(message.data(), message.size(), gbkFormat.c_str(), copy);
        message.resize(static_cast<std::size_t>(n));
    }
    va_end(copy);
    AppendLine(message);
}

}  // namespace

void WriteLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLogFormatted(platform::Utf8ToGbkLossy(format), args);
    va_end(args);
}

void WriteTaggedLogV(const char* tag, const char* format, va_list args) {
    WriteLogFormatted(platform::Utf8ToGbkLossy(std::string("ZolServer(") + tag + ") " + format), args);
}

void WriteTaggedLog(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteTaggedLogV(tag, format, args);
    va_end(args);
}

void WriteLogGbk(std::string_view gbkMessage) { AppendLine(gbkMessage); }

std::string MaskCommandLineForLog(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && !IsLineBreak(line[end])) ++end;
    std::string masked(line.substr(start, end - start));
    std::size_t rest = end;
    while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t' || IsLineBreak(line[rest]))) ++rest;
    if (rest < line.size()) masked += " ***";
    return masked;
}
