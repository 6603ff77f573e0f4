// Selecting a remote network device: a fake device listens on the OTDR port on loopback and the
// connect operations run on a Web client's interpreter, with short silence limits.
#include "protocol/remote_device_connect.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "connections/device_type_config.h"
#include "connections/net_endpoint.h"
#include "connections/netport/devices.h"
#include "connections/netport/registry.h"
#include "fake_remote_device.h"
#include "loopback_pair.h"
#include "platform/environment.h"
#include "program_run.h"
#include "protocol_harness.h"

namespace {

using testing_support::FakeRemoteDevice;
using testing_support::ProtocolHarness;

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class RemoteDeviceConnect : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.interpreter.webClientNumber = 7;
        SetDevicePortText(g_otdrDevicePort, std::to_string(device_.port()).c_str());
    }
    void TearDown() override {
        device_.Hangs();
        // Every connection thread of the case has ended and released its NETPORT.
        EXPECT_TRUE(Eventually([&] { return GetEndpointCount() == endpoints_; }));
        for (int n : {5, 6})
            EXPECT_TRUE(Eventually([n] { return g_netports[n].mountedType.load() == 0; })) << n;
    }

    // Silence ends a connection after 40 waits of 50 ms: long beside what a case waits for.
    platform::ScopedEnvironment environment_{[](platform::Environment& e) {
        e.remoteDevices.waitMs = 50;
        e.remoteDevices.silenceWaits = 40;
        e.netport.unmountSettleMs = 0;
    }};
    ProtocolHarness harness_;
    FakeRemoteDevice device_;
    const int endpoints_ = GetEndpointCount();
};

TEST_F(RemoteDeviceConnect, ByAddressMountsThePlaceholderAndRefusesASecondConnect) {
    ASSERT_TRUE(ConnectRemoteDevice(5, harness_.interpreter, "127.0.0.1"));
    ASSERT_GE(device_.Accept(), 0);
    EXPECT_EQ(g_netports[5].mountedType.load(), kTypeNotYetKnown);
    EXPECT_EQ(GetNetportIdentity(5), "0000000500999999");
    EXPECT_EQ(g_netportLinkState[5].load(), 1);
    EXPECT_EQ(harness_.interpreter.netportMode, 1);
    EXPECT_EQ(harness_.interpreter.netportNumber, 5);
    EXPECT_EQ(harness_.interpreter.netportDeviceType, kTypeNotYetKnown);
    EXPECT_EQ(FindNetportOfClient(7), 5);
    EXPECT_TRUE(harness_.Logged("ZolServer 服务器与其他网络设备(端口号:"));
    EXPECT_TRUE(harness_.Logged("远程网络设备(设备号：5)连接成功,可以正常上线工作..."));

    EXPECT_FALSE(ConnectRemoteDevice(5, harness_.interpreter, "127.0.0.1"));
    EXPECT_TRUE(harness_.Logged("设备(5)正在进行远程连接注册操作，其他功能操作将不能进行..."));

    // The device's close ends the connection and releases the NETPORT.
    device_.Hangs();
    EXPECT_TRUE(Eventually([] { return g_netports[5].mountedType.load() == 0; }));
    EXPECT_TRUE(Eventually([&] {
        return harness_.Logged("远程网络设备(设备号:5)和ZolServer服务器断开删除远程网络设备对象成功...");
    }));
    EXPECT_EQ(FindNetportOfClient(7), -1);
}

// A connect that failed leaves a thread behind that never mounted: it ends without touching the
// NETPORT, so the successful connect that follows on the same number stays.
TEST_F(RemoteDeviceConnect, AFailedConnectLeavesTheNextMountOfTheNumberAlone) {
    device_.Refuse();
    EXPECT_FALSE(ConnectRemoteDevice(6, harness_.interpreter, "127.0.0.1"));
    EXPECT_TRUE(harness_.Logged("连接设备失败，IP地址：127.0.0.1，端口号："));
    EXPECT_EQ(g_netportLinkState[6].load(), 0);
    ASSERT_TRUE(device_.Listen());
    ASSERT_TRUE(ConnectRemoteDevice(6, harness_.interpreter, "127.0.0.1"));
    ASSERT_GE(device_.Accept(), 0);
    // Only the live connection's endpoint is left: the failed one's thread has ended.
    ASSERT_TRUE(Eventually([&] { return GetEndpointCount() == endpoints_ + 1; }));
    EXPECT_EQ(g_netports[6].mountedType.load(), kTypeNotYetKnown);
    EXPECT_EQ(g_netportLinkState[6].load(), 1);
    EXPECT_EQ(FindNetportOfClient(7), 6);
    EXPECT_FALSE(harness_.Logged("删除远程网络设备对象成功"));
}

// A platform device from the same address linked the number while the connect was on its way
// (its mount follows): the refused connect leaves that device's link state as it found it.
TEST_F(RemoteDeviceConnect, ARefusedConnectLeavesTheLinkStateOfADeviceThatLinkedTheNumber) {
    device_.Refuse();
    testing_support::LoopbackPair platformDevice;
    ASSERT_TRUE(platformDevice.ok());
    const std::uint64_t link = LinkNetport(6, platformDevice.server, 2);
    EXPECT_FALSE(ConnectRemoteDevice(6, harness_.interpreter, "127.0.0.1"));
    EXPECT_TRUE(harness_.Logged("连接设备失败，IP地址：127.0.0.1，端口号："));
    EXPECT_EQ(g_netportLinkState[6].load(), 2);
    EXPECT_EQ(g_netportSockets.Get(6), platformDevice.server);
    EXPECT_TRUE(ReleaseNetportLink(6, link));
}

TEST_F(RemoteDeviceConnect, ASilentDeviceIsDroppedAndItsNetportReleased) {
    platform::ScopedEnvironment quick([](platform::Environment& e) { e.remoteDevices.silenceWaits = 3; });
    ASSERT_TRUE(ConnectRemoteDevice(5, harness_.interpreter, "127.0.0.1"));
    ASSERT_GE(device_.Accept(), 0);
    EXPECT_TRUE(device_.ClosedByService());
    EXPECT_TRUE(Eventually([] { return g_netports[5].mountedType.load() == 0; }));
    EXPECT_TRUE(
        harness_.Logged("远程网络设备(设备号:5)超时3秒和ZolServer服务器断开删除远程网络设备对象成功..."));
    EXPECT_EQ(FindNetportOfClient(7), -1);
}

// While the NETPORT's command is an identity query, silence never drops the device.
TEST_F(RemoteDeviceConnect, SilenceDuringAnIdentityQueryKeepsTheDevice) {
    platform::ScopedEnvironment quick([](platform::Environment& e) {
        e.remoteDevices.silenceWaits = 3;
        e.remoteDevices.identityQueryWaits = 2;
    });
    ASSERT_TRUE(ConnectRemoteDevice(5, harness_.interpreter, "127.0.0.1"));
    g_netports[5].kind.store(kindIdentityQuery);
    const int connection = device_.Accept();
    ASSERT_GE(connection, 0);
    // Ten silence limits pass without the connection being closed.
    pollfd p{connection, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10 * 3 * 50), 0);
    EXPECT_EQ(g_netports[5].mountedType.load(), kTypeNotYetKnown);
    g_netports[5].kind.store(kindOther);
    EXPECT_TRUE(device_.ClosedByService());
}

}  // namespace
