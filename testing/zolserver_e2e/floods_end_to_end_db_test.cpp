// Floods of connections that never register, against the built program: they take no memory for
// the blocks they announce, cannot fill the KT310 table from one address, and cannot take the
// descriptors the other listeners need; registered devices get in all the while.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "program_run.h"
#include "running_service.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;
using testing_support::RunningService;

const std::string kOne = "#111\r\n";
const std::string kZero = "#110\r\n";

std::string Digits(long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", width, value);
    return text;
}

// Resident bytes of process `pid`.
long long ResidentBytes(pid_t pid) {
    std::string statm;
    testing_support::ReadProcFile("/proc/" + std::to_string(pid) + "/statm", statm);
    long long pages = 0, resident = 0;
    std::istringstream(statm) >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The test process's descriptor limit raised to its hard limit for its life, then put back.
class MoreDescriptors {
public:
    MoreDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = saved_.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~MoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    static rlim_t Now() {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit saved_{};
};

// `count` silent connections from each of `sources` to `port`, each opened again at once when
// the service closes it, until the flood ends.
class SilentFlood {
public:
    SilentFlood(std::vector<std::string> sources, std::uint16_t port, int count)
        : sources_(std::move(sources)), port_(port), count_(count), thread_([this] { Run(); }) {}
    ~SilentFlood() {
        stop_.store(true);
        thread_.join();
    }
    SilentFlood(const SilentFlood&) = delete;
    SilentFlood& operator=(const SilentFlood&) = delete;

    // Connections opened so far, and those the service closed.
    long opened() const { return opened_.load(); }
    long closed() const { return closed_.load(); }

private:
    void Run() {
        std::vector<pollfd> fds;
        std::vector<std::size_t> sourceOf;
        for (std::size_t s = 0; s < sources_.size(); ++s) {
            for (int i = 0; i < count_ && !stop_.load(); ++i) {
                const int fd = testing_support::ConnectFrom(sources_[s].c_str(), port_);
                if (fd >= 0) opened_.fetch_add(1);
                fds.push_back(pollfd{fd, POLLIN, 0});
                sourceOf.push_back(s);
            }
        }
        while (!stop_.load()) {
            if (::poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < fds.size() && !stop_.load(); ++i) {
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                if (fds[i].fd >= 0) {
                    char byte = 0;
                    const ssize_t got = ::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT);
                    if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
                    ::close(fds[i].fd);
                    closed_.fetch_add(1);
                }
                fds[i].fd = testing_support::ConnectFrom(sources_[sourceOf[i]].c_str(), port_);
                fds[i].revents = 0;
                if (fds[i].fd >= 0) opened_.fetch_add(1);
            }
        }
        for (const pollfd& p : fds) {
            if (p.fd >= 0) ::close(p.fd);
        }
    }

    std::vector<std::string> sources_;
    std::uint16_t port_;
    int count_;
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::atomic<long> closed_{0};
    std::thread thread_;
};

class FloodsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        admin_ = zoltest::ConnectTestAdmin("zol");
        ASSERT_NE(admin_, nullptr) << "no test MariaDB";
        // A card type and serial numbers of this process alone: every service run holds the
        // instance lock, so no other run meets them.
        const long pid = static_cast<long>(getpid());
        kt310Type = 100 + static_cast<int>(pid % 3000) * 3;
        digits_ = Digits(pid % 1000000, 6);
        RemoveRows();
        std::string error;
        ASSERT_TRUE(zoltest::RunSql(admin_,
                                    "INSERT INTO kt090.card_type VALUES ('" + std::to_string(kt310Type) +
                                        "','KT310','0','slm','KT310','1')",
                                    &error))
            << error;
        std::string why;
        ASSERT_TRUE(service.Start(&why)) << why;
    }
    void TearDown() override {
        EXPECT_TRUE(service.Stop());
        if (admin_ != nullptr) {
            RemoveRows();
            mysql_close(admin_);
        }
    }

    std::string Serial(int device) const { return "9" + digits_ + Digits(device, 1) + Digits(kt310Type, 8); }

    // Classification and registration from 127.0.0.1, as an instrument sends them; "" when all
    // three steps were answered "#111", else what went wrong.
    std::string Register(DeviceClient& d, int device) {
        if (!d.Connect(service.ports().kt310)) return "no connection";
        const std::string classified =
            d.Ask("ZOLInstrument:CLASs " + std::to_string(kt310Type) + ",KT310,slm");
        if (classified != kOne) return "classification answered '" + classified + "'";
        const std::string registered = d.Ask("ZOLI:REG Pelmora,slm," + Serial(device) + ",V1.0");
        if (registered != kOne) return "registration answered '" + registered + "'";
        return "";
    }

    RunningService service;
    int kt310Type = 0;

private:
    void RemoveRows() const {
        const std::string mine = "sz_sn LIKE '_" + digits_ + "%'";
        std::string error;
        zoltest::RunSql(admin_,
                        "DELETE e FROM zol.dev_extern e JOIN zol.dev_list d ON e.id=d.extern_id WHERE d." +
                            mine + ";DELETE FROM zol.dev_list WHERE " + mine +
                            ";DELETE FROM kt090.card_type WHERE Id='" + std::to_string(kt310Type) + "'",
                        &error);
    }

    MYSQL* admin_ = nullptr;
    std::string digits_;
};

// Connections that never registered announce the largest block (64 MiB) and trickle its bytes:
// each is refused and closed at once, and the service's memory does not follow the announcements.
TEST_F(FloodsEndToEnd, UnregisteredConnectionsAnnouncingHugeBlocksAreRefusedAndTakeNoMemory) {
    const long long before = ResidentBytes(service.pid());
    constexpr int kPeers = 10;
    std::vector<DeviceClient> peers(kPeers);
    for (DeviceClient& peer : peers) {
        ASSERT_TRUE(peer.Connect(service.ports().kt310));
        ASSERT_TRUE(peer.Write("#867108864"));
    }
    // A KiB from each every 5 ms while they last (for about a second).
    long long most = before;
    const std::string kib(1024, 'a');
    for (int round = 0; round < 200; ++round) {
        for (DeviceClient& peer : peers) peer.Write(kib);
        most = std::max(most, ResidentBytes(service.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (DeviceClient& peer : peers) {
        EXPECT_EQ(peer.Read(6), kZero);
        EXPECT_TRUE(peer.ClosedByService());
    }
    EXPECT_TRUE(service.Logged(
        "ZolServer(接收KT310(RX9)历史记录(CSV)数据) 接收CSV数据前未接收到推送测量记录请求信息..."));
    // Ten such blocks would be 640 MiB.
    EXPECT_LT(most - before, 64LL << 20) << "before " << before << ", at most " << most;
    // A device that registers is served as before.
    DeviceClient device;
    EXPECT_EQ(Register(device, 1), "");
}

// 1,000 silent connections from 127.0.0.2, each opened again at once as the service closes it:
// devices from 127.0.0.1 still get a connection number and register, one after another.
TEST_F(FloodsEndToEnd, SilentKt310ConnectionsFromOneAddressLeaveTheTableToOthers) {
    MoreDescriptors descriptors;
    ASSERT_GE(MoreDescriptors::Now(), 1200u);
    SilentFlood flood({"127.0.0.2"}, service.ports().kt310, 1000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flood.opened() < 1000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(flood.opened(), 1000);
    for (int device = 0; device < 5; ++device) {
        DeviceClient d;
        EXPECT_EQ(Register(d, device), "") << "device " << device;
    }
    EXPECT_GT(flood.closed(), 0);
    EXPECT_TRUE(service.Logged("ZolServer(KT310(RX9等)设备网络监听) 服务器的监听端口(" +
                               std::to_string(service.ports().kt310) +
                               ")所监听到的来自IP地址(127.0.0.2)的未注册设备连接数量达到了上限(250台)"));
}

// The service may open 1,200 descriptors; silent set-top boxes from eight addresses try to take
// them all, each opened again as it is closed. They get what unregistered connections may use
// (a quarter of 1,200 stays in reserve), and past it the box that has waited longest yields to
// each new one: instruments still connect and register.
TEST_F(FloodsEndToEnd, SilentSetTopBoxesLeaveDescriptorsForTheOtherListeners) {
    MoreDescriptors descriptors;
    ASSERT_GE(MoreDescriptors::Now(), 4000u);
    const rlimit lowered{1200, 1200};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    std::vector<std::string> sources;
    for (int a = 2; a <= 9; ++a) sources.push_back("127.0.0." + std::to_string(a));
    SilentFlood flood(sources, service.ports().stb, 300);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (flood.opened() < 2400 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(flood.opened(), 2400);
    const std::string yielded = "ZolServer(广电机顶盒设备网络监听) 服务器的监听端口(" +
                                std::to_string(service.ports().stb) +
                                ")可接入的连接资源已用完，等待时间最长的未注册设备连接(IP地址:127.0.0.";
    while (!service.Logged(yielded) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(service.Logged(yielded));
    std::vector<DeviceClient> devices(5);
    for (int device = 0; device < 5; ++device)
        EXPECT_EQ(Register(devices[device], device), "") << "device " << device;
}

}  // namespace
