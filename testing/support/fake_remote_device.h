// A remote network device on 127.0.0.1: it listens for the service's connection on a port of its
// own (held for as long as the device lives, so that nobody else takes it while the device
// refuses) and speaks on the one connection it accepted.
#pragma once

#include <cstdint>
#include <string>

#include "loopback_pair.h"

namespace testing_support {

class FakeRemoteDevice {
public:
    FakeRemoteDevice();
    ~FakeRemoteDevice();
    FakeRemoteDevice(const FakeRemoteDevice&) = delete;
    FakeRemoteDevice& operator=(const FakeRemoteDevice&) = delete;

    std::uint16_t port() const { return held_.port(); }
    // The connection the service opened within the wait (the one before it is closed), or -1.
    int Accept();
    // Stops listening, so that connects are refused until Listen opens the same port again.
    void Refuse();
    bool Listen();
    bool Write(const std::string& bytes);
    // Exactly `count` bytes, or fewer when the service closed or went silent for the wait.
    std::string Read(std::size_t count);
    // True when the service closes the connection within the wait.
    bool ClosedByService();
    // The device closes its connection.
    void Hangs();

private:
    const HeldPort held_;
    int listener_ = -1;
    int connection_ = -1;
};

}  // namespace testing_support
