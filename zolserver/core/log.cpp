#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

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

std::string TimePrefix() {
    static std::once_flag tzOnce;
    std::call_once(tzOnce, [] { tzset(); });
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d -- ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return prefix;
}

// Lines end in CR LF, and so does every line feed inside a message, as in a text-mode file.
void AppendLineText(std::string& out, std::string_view gbkMessage) {
    out += TimePrefix();
    for (char c : gbkMessage) {
        if (c == '\n') out += '\r';
        out += c;
    }
    out += "\r\n";
}

// A line that says the one before came `count` more times (from `addresses` peer addresses,
// when it names them).
void AppendRepeats(std::string& out, std::size_t count, std::size_t addresses = 0) {
    std::string text = "... repeated " + std::to_string(count) + " times";
    if (addresses != 0)
        text += " from " + std::to_string(addresses) + (addresses == 1 ? " address" : " addresses");
    AppendLineText(out, text);
}

// The last line written and how often it came again since: a fault that repeats one line
// thousands of times a second writes it once, and its count at most once a second.
struct Repeats {
    std::string last;
    std::string path;  // the file it went to, which its count goes to as well
    dev_t device = 0;  // and that file's identity: a log removed or replaced since starts afresh
    ino_t inode = 0;
    bool any = false;
    std::size_t pending = 0;
    std::chrono::steady_clock::time_point counted{};
};

Repeats& LastLine() {
    static Repeats* r = new Repeats;  // never destroyed, as the mutex
    return *r;
}

// A failure that repeats across requests, by its line (a flood's refusal, by its kind): written the
// first time; then counted while it comes again within kFailureMemory of its last time, and
// written again with its count at most once a second.
struct RepeatedFailure {
    std::string key;   // what tells it from the others: the line, or a flood's kind
    std::string line;  // the line written again: the first, or a flood's latest
    std::string path;  // the log it goes to
    std::size_t pending = 0;
    std::chrono::steady_clock::time_point written{};
    std::chrono::steady_clock::time_point last{};
    // A flood's: the addresses of the repeats not written yet.
    std::unordered_set<std::string> addresses;
};
constexpr auto kFailureMemory = std::chrono::seconds(60);
// A bound on what is remembered: the oldest goes (its count written) to make room.
constexpr std::size_t kFailureLimit = 64;

std::vector<RepeatedFailure>& Failures() {
    static auto* f = new std::vector<RepeatedFailure>;  // never destroyed, as the mutex
    return *f;
}

std::condition_variable& RepeatsCounted() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

std::string LogPath() {
    const std::string dir = GetModuleDirectory();
    return dir.empty() ? std::string() : dir + "ZolServerLOG.txt";
}

// The log file stays open from line to line. Each line looks at the path first: a log that was
// removed, renamed or replaced (rotated) since is opened afresh at its path.
struct OpenLog {
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

OpenLog& TheOpenLog() {
    static OpenLog* log = new OpenLog;  // never destroyed, as the mutex
    return *log;
}

// Under the log mutex.
void WriteToFile(const std::string& path, const std::string& bytes, Repeats* identity = nullptr) {
    if (bytes.empty() || path.empty()) return;
    OpenLog& log = TheOpenLog();
    struct stat st {};
    const bool same = log.fd >= 0 && path == log.path && ::stat(path.c_str(), &st) == 0 &&
                      st.st_dev == log.device && st.st_ino == log.inode;
    if (!same) {
        if (log.fd >= 0) ::close(log.fd);
        log.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        log.path = path;
        if (log.fd < 0) return;  // the line is dropped; logging never stops the service
        if (::fstat(log.fd, &st) != 0) st = {};
        log.device = st.st_dev;
        log.inode = st.st_ino;
    }
    WriteAll(log.fd, bytes);
    if (identity != nullptr) {
        identity->device = log.device;
        identity->inode = log.inode;
    }
}

// The file the last line went to is still the one at its path: a repeat counted there is seen.
bool StillTheFile(const Repeats& r) {
    struct stat st {};
    return ::stat(r.path.c_str(), &st) == 0 && st.st_dev == r.device && st.st_ino == r.inode;
}

void FlushRepeatsLocked(Repeats& r, std::chrono::steady_clock::time_point now, std::size_t addresses = 0) {
    std::string bytes;
    AppendRepeats(bytes, r.pending, addresses);
    r.pending = 0;
    r.counted = now;
    WriteToFile(r.path, bytes, &r);
}

void StartRepeatCounter();

std::string_view MessageText(std::string_view gbkMessage) {
    std::size_t nul = gbkMessage.find('\0');
    if (nul != std::string_view::npos) gbkMessage = gbkMessage.substr(0, nul);
    return platform::CutGbk(gbkMessage, kMaxMessageBytes);
}

// Under the log mutex.
void AppendLineLocked(std::string_view gbkMessage, const std::string& path,
                      std::chrono::steady_clock::time_point now) {
    std::string bytes;
    Repeats& r = LastLine();
    if (r.any && gbkMessage == r.last && path == r.path && StillTheFile(r)) {
        if (++r.pending == 1) {
            StartRepeatCounter();
            RepeatsCounted().notify_one();
        }
        if (now - r.counted >= std::chrono::seconds(1)) FlushRepeatsLocked(r, now);
        return;
    }
    if (r.pending != 0) FlushRepeatsLocked(r, now);
    AppendLineText(bytes, gbkMessage);
    r.last.assign(gbkMessage);
    r.path = path;
    r.any = true;
    r.counted = now;
    WriteToFile(r.path, bytes, &r);
}

// Writes a failure's line again and the count of its repeats since it was last written (the line
// written counts as one of them). Under the log mutex.
void WriteFailureCountLocked(RepeatedFailure& f, std::chrono::steady_clock::time_point now) {
    if (f.pending == 0) return;
    const std::size_t more = f.pending - 1;
    const std::size_t addresses = f.addresses.size();
    f.pending = 0;
    f.written = now;
    f.addresses.clear();
    if (f.path != LogPath()) {
        // Its log is not the current one any more: the count goes where the failure went.
        std::string bytes;
        AppendLineText(bytes, f.line);
        if (more != 0) AppendRepeats(bytes, more, addresses);
        WriteToFile(f.path, bytes);
        return;
    }
    AppendLineLocked(f.line, f.path, now);
    Repeats& r = LastLine();
    if (more == 0) return;
    r.pending += more;
    FlushRepeatsLocked(r, now, addresses);
}

// Writes the counts that are due (all with `all`) and forgets the failures that stopped coming.
// Under the log mutex.
void FlushFailuresLocked(std::chrono::steady_clock::time_point now, bool all) {
    std::vector<RepeatedFailure>& failures = Failures();
    for (auto it = failures.begin(); it != failures.end();) {
        const bool expired = now - it->last >= kFailureMemory;
        if (all || expired || now - it->written >= std::chrono::seconds(1)) WriteFailureCountLocked(*it, now);
        it = expired ? failures.erase(it) : it + 1;
    }
}

// When the next count is due, if any waits. Under the log mutex.
std::optional<std::chrono::steady_clock::time_point> NextCountDue() {
    std::optional<std::chrono::steady_clock::time_point> due;
    const Repeats& r = LastLine();
    if (r.pending != 0) due = r.counted + std::chrono::seconds(1);
    for (const RepeatedFailure& f : Failures()) {
        const auto at = f.pending != 0 ? f.written + std::chrono::seconds(1) : f.last + kFailureMemory;
        if (!due || at < *due) due = at;
    }
    return due;
}

// Writes a count that no later line brings out, a second after the last count, so that the
// repeats of a line that is the last for a while are not lost from view.
void CountRepeatsLater() {
    std::unique_lock<std::mutex> lock(LogMutex());
    Repeats& r = LastLine();
    for (;;) {
        const std::optional<std::chrono::steady_clock::time_point> due = NextCountDue();
        if (!due) {
            RepeatsCounted().wait(lock);
            continue;
        }
        RepeatsCounted().wait_until(lock, *due);
        const auto now = std::chrono::steady_clock::now();
        if (r.pending != 0 && now - r.counted >= std::chrono::seconds(1)) FlushRepeatsLocked(r, now);
        FlushFailuresLocked(now, false);
    }
}

void StartRepeatCounter() {
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            std::thread(CountRepeatsLater).detach();
        } catch (...) {
            // Without it a count waits for the next line.
        }
    });
}

void AppendLine(std::string_view gbkMessage) {
    gbkMessage = MessageText(gbkMessage);
    const auto now = std::chrono::steady_clock::now();
    // One writer at a time, so that lines from many threads are neither mixed nor lost.
    std::lock_guard<std::mutex> lock(LogMutex());
    AppendLineLocked(gbkMessage, LogPath(), now);
}

// `key` empty: the line is its own key. `address` given: a flood's line, which names it.
bool AppendFailureLine(std::string_view gbkMessage, std::string_view key = {},
                       std::optional<std::string_view> address = std::nullopt) {
    gbkMessage = MessageText(gbkMessage);
    if (key.empty()) key = gbkMessage;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(LogMutex());
    const std::string path = LogPath();
    std::vector<RepeatedFailure>& failures = Failures();
    for (RepeatedFailure& f : failures) {
        if (f.key != key || f.path != path || now - f.last >= kFailureMemory) continue;
        f.last = now;
        if (address) {
            f.line.assign(gbkMessage);
            f.addresses.emplace(*address);
        }
        if (++f.pending == 1) {
            StartRepeatCounter();
            RepeatsCounted().notify_one();
        }
        if (now - f.written >= std::chrono::seconds(1)) WriteFailureCountLocked(f, now);
        return false;
    }
    FlushFailuresLocked(now, false);
    if (failures.size() >= kFailureLimit) {
        auto oldest = std::min_element(
            failures.begin(), failures.end(),
            [](const RepeatedFailure& a, const RepeatedFailure& b) { return a.last < b.last; });
        WriteFailureCountLocked(*oldest, now);
        failures.erase(oldest);
    }
    failures.push_back({.key = std::string(key),
                        .line = std::string(gbkMessage),
                        .path = path,
                        .pending = 0,
                        .written = now,
                        .last = now,
                        .addresses = {}});
    AppendLineLocked(gbkMessage, path, now);
    StartRepeatCounter();
    RepeatsCounted().notify_one();
    return true;
}

std::string FormattedMessage(const std::string& gbkFormat, va_list args) {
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
    return message;
}

void WriteLogFormatted(const std::string& gbkFormat, va_list args) {
    AppendLine(FormattedMessage(gbkFormat, args));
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

void FlushLogRepeats() {
    std::lock_guard<std::mutex> lock(LogMutex());
    Repeats& r = LastLine();
    const auto now = std::chrono::steady_clock::now();
    if (r.pending != 0) FlushRepeatsLocked(r, now);
    FlushFailuresLocked(now, true);
}

bool WriteFailureLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = FormattedMessage(platform::Utf8ToGbkLossy(format), args);
    va_end(args);
    return AppendFailureLine(message);
}

bool WriteFailureLogGbk(std::string_view gbkMessage) { return AppendFailureLine(gbkMessage); }

void WriteFloodLog(std::string_view key, std::string_view address, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = FormattedMessage(platform::Utf8ToGbkLossy(format), args);
    va_end(args);
    AppendFailureLine(message, key, address);
}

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
