/*
 * Plays the device end of a single TCP connection. The held port is opened for listening at
 * construction, Accept waits for the service to connect, and reads, writes and the close check
 * then work on that accepted socket.
 */
#include "fake_remote_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loopback_pair.h"
#include "platform/socket.h"
#include "program_run.h"

namespace testing_support {

FakeRemoteDevice::FakeRemoteDevice() {
    if (held_.ok()) listener_ = platform::OpenListener("127.0.0.1", held_.port());
}

FakeRemoteDevice::~FakeRemoteDevice() {
    Hangs();
    Refuse();
}

int FakeRemoteDevice::Accept() {
    Hangs();
    if (listener_ < 0) return -1;
    pollfd p{listener_, POLLIN, 0};
    int n = 0;
    // A signal restarts the wait with its full time, so interruptions can stretch it beyond
    // ProcessWaitMs().
    do {
        n = ::poll(&p, 1, ProcessWaitMs());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    connection_ = ::accept(listener_, nullptr, nullptr);
    return connection_;
}

void FakeRemoteDevice::Refuse() { platform::CloseSocket(listener_); }

bool FakeRemoteDevice::Listen() {
    // Opens a socket only when there is no listener, so a call while already listening just
    // reports success.
    if (listener_ < 0 && held_.ok()) listener_ = platform::OpenListener("127.0.0.1", held_.port());
    return listener_ >= 0;
}

bool FakeRemoteDevice::Write(const std::string& bytes) {
    return connection_ >= 0 && WriteAllBytes(connection_, bytes);
}

std::string FakeRemoteDevice::Read(std::size_t count) {
    return connection_ >= 0 ? ReadBytes(connection_, count, ProcessWaitMs()) : std::string();
}

bool FakeRemoteDevice::ClosedByService() { return ClosedByPeer(connection_, ProcessWaitMs()); }

void FakeRemoteDevice::Hangs() { platform::CloseSocket(connection_); }

}  // namespace testing_support
