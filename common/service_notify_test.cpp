#include "common/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace common {
namespace {

// Sets NOTIFY_SOCKET for one test and puts back what was there, however the test ends.
class ScopedNotifySocket {
public:
    explicit ScopedNotifySocket(const char* value) {
        if (const char* old = ::getenv("NOTIFY_SOCKET")) m_previous = old;
        if (value)
            ::setenv("NOTIFY_SOCKET", value, 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
    }
    ~ScopedNotifySocket() {
        if (m_previous)
            ::setenv("NOTIFY_SOCKET", m_previous->c_str(), 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
    }

private:
    std::optional<std::string> m_previous;
};

// A stand-in for systemd's notify socket: a datagram socket bound to a path or an abstract name.
class Receiver {
public:
    explicit Receiver(bool abstractName) {
        char name[] = "/tmp/zol_notify_XXXXXX";
        m_dir = ::mkdtemp(name);
        const std::string socketName = m_dir + "/notify";
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketName.c_str(), socketName.size());
        if (abstractName) address.sun_path[0] = '\0';
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size())) == 0;
        // The abstract name is the path's bytes after the leading NUL, which NOTIFY_SOCKET spells '@'.
        m_name = socketName;
        if (abstractName) m_name[0] = '@';
    }
    ~Receiver() {
        ::close(m_fd);
        ::unlink((m_dir + "/notify").c_str());
        ::rmdir(m_dir.c_str());
    }
    bool Bound() const { return m_bound; }
    const std::string& Name() const { return m_name; }
    // The next datagram, or "(none)" when none comes within the wait.
    std::string Next() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return "(none)";
        char buffer[256];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "(none)";
    }

private:
    std::string m_dir, m_name;
    int m_fd = -1;
    bool m_bound = false;
};

class ServiceNotify : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceNotify, EachReportIsOneDatagramToTheNamedSocket) {
    Receiver receiver(GetParam());
    ASSERT_TRUE(receiver.Bound());
    ScopedNotifySocket scoped(receiver.Name().c_str());
    EXPECT_TRUE(NotifyServiceManager("READY=1"));
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1\nSTATUS=Stopping"));
    EXPECT_EQ(receiver.Next(), "READY=1");
    EXPECT_EQ(receiver.Next(), "STOPPING=1\nSTATUS=Stopping");
}

INSTANTIATE_TEST_SUITE_P(Names, ServiceNotify, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "abstract" : "path"; });

TEST(ServiceNotifyWithout, NoSocketOrOneThatCannotBeNamedReportsNothing) {
    {
        ScopedNotifySocket scoped(nullptr);
        EXPECT_FALSE(NotifyServiceManager("READY=1"));
    }
    {
        ScopedNotifySocket scoped("");
        EXPECT_FALSE(NotifyServiceManager("READY=1"));
    }
    {
        const std::string tooLong(sizeof(sockaddr_un::sun_path), 'x');
        ScopedNotifySocket scoped(("/tmp/" + tooLong).c_str());
        EXPECT_FALSE(NotifyServiceManager("READY=1"));
    }
    {
        ScopedNotifySocket scoped("/tmp/zol_notify_nobody_listens_here");
        EXPECT_FALSE(NotifyServiceManager("READY=1"));
    }
}

}  // namespace
}  // namespace common
