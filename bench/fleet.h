// What the load generators that hold hundreds of thousands of connections share: client sockets
// from many loopback source addresses, the process's and the kernel's figures from /proc, and the
// guard that stops a load before a thread-per-connection service takes the machine's last
// process ids or memory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fleet {

using Clock = std::chrono::steady_clock;

// "--key value" arguments after the mode, and one of them as a number.
inline std::map<std::string, std::string> Options(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    return o;
}
inline double Number(const std::map<std::string, std::string>& o, const char* key, double otherwise) {
    auto it = o.find(key);
    return it == o.end() ? otherwise : std::atof(it->second.c_str());
}

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Source address `i` in host order: 127.0.0.2 and up, skipping the host bytes 0 and 255 so that
// every address reads as a plain host.
inline std::uint32_t SourceAddress(std::uint32_t base, int i) {
    std::uint32_t a = base;
    for (int k = 0; k < i; ++k) {
        ++a;
        if ((a & 0xff) == 255) a += 2;
    }
    return a;
}
inline constexpr std::uint32_t kBoxSources = 0x7f000002;    // 127.0.0.2: held boxes
inline constexpr std::uint32_t kFloodSources = 0x7f010002;  // 127.1.0.2: floods
inline constexpr std::uint32_t kWebSources = 0x7f020002;    // 127.2.0.2: trickling Web clients

inline std::vector<std::uint32_t> Sources(std::uint32_t base, int count) {
    std::vector<std::uint32_t> out;
    std::uint32_t a = base;
    for (int i = 0; i < count; ++i) {
        out.push_back(a);
        a = SourceAddress(a, 1);
    }
    return out;
}

inline std::string Dotted(std::uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A non-blocking connect from `source` to 127.0.0.1:port; -1 on failure. The source port is
// chosen at connect (IP_BIND_ADDRESS_NO_PORT), so each source address has the whole ephemeral
// range for each destination port.
inline int OpenFrom(std::uint32_t source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// A connecting socket watched on `epoll` for its connect and its answers, `tag` naming it in the
// events; once connected, for its answers only.
inline void WatchConnect(int epoll, int fd, std::uint64_t tag) {
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.u64 = tag;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
}
inline void WatchAnswers(int epoll, int fd, std::uint64_t tag) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = tag;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e);
}
// Tries `open` again for each of `retry`; those it cannot open stay.
template <class Open>
inline void OpenAgain(std::vector<std::size_t>& retry, Open&& open) {
    std::vector<std::size_t> again;
    for (std::size_t i : retry) {
        if (!open(i)) again.push_back(i);
    }
    retry.swap(again);
}

// The soft open-file limit raised to the hard one (the run script sets the hard one).
inline long RaiseOwnFileLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    return static_cast<long>(files.rlim_cur);
}

// "Key: value" files of /proc (status, meminfo, smaps_rollup): the value of `key` in kB or as a
// count; -1 when it is missing.
inline long long KeyedValue(const std::string& path, const char* key) {
    std::ifstream in(path);
    const std::size_t length = std::strlen(key);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
            return std::atoll(line.c_str() + length + 1);
    }
    return -1;
}

struct ProcessFigures {
    long long threads = 0;
    long long rssKb = 0;
    long long privateDirtyKb = 0;  // smaps_rollup
    long long anonymousKb = 0;     // smaps_rollup
    long long cpuTicks = 0;        // utime + stime
};

inline long long CpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

inline ProcessFigures Process(int pid, bool rollup = true) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessFigures f;
    f.threads = KeyedValue(dir + "/status", "Threads");
    f.rssKb = KeyedValue(dir + "/status", "VmRSS");
    if (rollup) {
        f.privateDirtyKb = KeyedValue(dir + "/smaps_rollup", "Private_Dirty");
        f.anonymousKb = KeyedValue(dir + "/smaps_rollup", "Anonymous");
    }
    f.cpuTicks = CpuTicks(pid);
    return f;
}

struct KernelFigures {
    long long slabKb = 0;
    long long unreclaimableKb = 0;
    long long slabObjectsKb = 0;  // the objects in use of /proc/slabinfo, without free cached slabs
    long long kernelStackKb = 0;
    long long pageTablesKb = 0;
    long long availableKb = 0;
    long long tcpInUse = 0;
    long long tcpMemPages = 0;
    long long tasks = 0;  // every thread on the machine
};

inline KernelFigures Kernel() {
    KernelFigures k;
    k.slabKb = KeyedValue("/proc/meminfo", "Slab");
    k.unreclaimableKb = KeyedValue("/proc/meminfo", "SUnreclaim");
    k.availableKb = KeyedValue("/proc/meminfo", "MemAvailable");
    k.kernelStackKb = KeyedValue("/proc/meminfo", "KernelStack");
    k.pageTablesKb = KeyedValue("/proc/meminfo", "PageTables");
    std::ifstream slabinfo("/proc/slabinfo");
    long long bytes = 0;
    for (std::string line; std::getline(slabinfo, line);) {
        std::istringstream words(line);
        std::string name;
        long long active = 0, total = 0, size = 0;
        if (words >> name >> active >> total >> size) bytes += active * size;
    }
    k.slabObjectsKb = bytes / 1024;
    std::ifstream sockstat("/proc/net/sockstat");
    for (std::string line; std::getline(sockstat, line);) {
        if (line.compare(0, 4, "TCP:") != 0) continue;
        std::istringstream words(line.substr(4));
        for (std::string key, value; words >> key >> value;) {
            if (key == "inuse") k.tcpInUse = std::atoll(value.c_str());
            if (key == "mem") k.tcpMemPages = std::atoll(value.c_str());
        }
    }
    std::ifstream loadavg("/proc/loadavg");
    std::string a, b, c, running;
    loadavg >> a >> b >> c >> running;
    const std::size_t slash = running.find('/');
    if (slash != std::string::npos) k.tasks = std::atoll(running.c_str() + slash + 1);
    return k;
}

inline long long PidMax() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long long value = 32768;
    in >> value;
    return value;
}

// Stops a load from opening more connections while the machine's free process ids or its
// available memory are below what the other users of the machine need: a service that starts a
// thread per connection takes one process id for each.
struct Guard {
    long long pidReserve = 4096;
    long long memoryReserveKb = 2LL * 1024 * 1024;
    long long pidMax = PidMax();
    Clock::time_point checked{};
    const char* tripped = nullptr;

    // Null while there is room; checked at most every 50 ms.
    const char* Check() {
        if (Clock::now() - checked < std::chrono::milliseconds(50)) return tripped;
        checked = Clock::now();
        const KernelFigures k = Kernel();
        tripped = k.tasks + pidReserve >= pidMax                          ? "process ids"
                  : k.availableKb >= 0 && k.availableKb < memoryReserveKb ? "memory"
                                                                          : nullptr;
        return tripped;
    }
};

inline double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

inline std::string LatencyJson(const char* name, const std::vector<double>& ms) {
    char text[256];
    std::snprintf(text, sizeof text, "\"%s\":{\"count\":%zu,\"p50_ms\":%.1f,\"p99_ms\":%.1f,\"max_ms\":%.1f}",
                  name, ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
                  ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
    return text;
}

}  // namespace fleet
