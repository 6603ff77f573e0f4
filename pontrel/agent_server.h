// The relay's server: browser connections accepted on the listening port and, for each, the
// TCP target that its request names. Every socket of either kind carries a RelayConnectionInfo
// in m_pUserData; a browser's record and its target's record name each other's socket.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net_server.h"
#include "relay_uri.h"
#include "websocket_parse.h"

// A growable output block; nSize is its capacity, not the length of what was last built in it.
struct ByteBuffer {
    uint8_t* pData = nullptr;
    int32_t nSize = 0;
};

// Reallocates `buffer` to exactly `newSize` bytes, keeping what fits; 0 (and the buffer as it
// was) when memory runs out.
int GrowByteBuffer(int32_t newSize, ByteBuffer& buffer);
void FreeByteBuffer(ByteBuffer& buffer);
// Grows `buffer` to exactly `need` bytes when it is smaller; false when that cannot be done.
bool EnsureByteBuffer(uint64_t need, ByteBuffer& buffer);

// Leaves bytes that a resize adds uninitialised: the receive buffer grows by what recv() is about
// to overwrite, and zero-filling it first cost a pass over every byte relayed.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

struct RelayConnectionInfo {
    RelayConnectionInfo() = default;
    ~RelayConnectionInfo();
    RelayConnectionInfo(const RelayConnectionInfo&) = delete;
    RelayConnectionInfo& operator=(const RelayConnectionInfo&) = delete;

    // RelayBrowserSide on a browser connection; on a target, how its bytes reach the browser.
    RelayEncoding nEncoding = RelayBrowserSide;
    // Bytes received and not consumed yet: those from nReceivedStart on.
    std::vector<uint8_t, UninitializedAllocator<uint8_t>> arrReceived;
    size_t nReceivedStart = 0;
    CSocketEx* pPeer = nullptr;  // not owned: the server owns every socket
    CWebSocketParse wsParse;
    ByteBuffer bufOut;
    ByteBuffer bufHex;

    uint32_t dwCreated = 0;
    // Browser: a complete request was read (the handshake time limit no longer applies).
    bool bRequestRead = false;
    // Browser: its target is being connected; its bytes wait until the answer is sent.
    bool bAwaitingTarget = false;
    // Target: the non-blocking connect is under way, to this address.
    bool bConnecting = false;
    std::string strTargetHost;
    uint16_t wTargetPort = 0;
};

class CAgentServer : public CNetServer {
public:
    CAgentServer() = default;
    ~CAgentServer() override;

    void OnSocketEvent(CSocketEx* socket, bool readable, bool writable, bool error) override;
    short PollEvents(CSocketEx* socket) override;
    uint32_t MsUntilCheck(CSocketEx* socket) override;

    int OnAccept(CSocketEx* socket, CMonitorSocket** monitorSlot) override;
    int OnReceive(CSocketEx* socket, int bytesAvailable) override;
    int OnClose(CSocketEx* socket) override;
    int OnIdle(CSocketEx* socket) override;
    void OnDiscard(CSocketEx* socket) override;
    bool CanReceive(CSocketEx* socket) override;

    // A browser that has not completed its opening request by then is closed.
    uint32_t HandshakeTimeoutMs = 10000;
    // A target that has not accepted the connection by then counts as refusing it.
    uint32_t ConnectTimeoutMs = 10000;

private:
    int ProcessBrowserBytes(CSocketEx* browser, RelayConnectionInfo& record);
    int StartTarget(CSocketEx* browser, RelayConnectionInfo& record);
    int AnswerHandshake(CSocketEx* browser, RelayConnectionInfo& record);
    int DispatchFrame(CSocketEx* browser, RelayConnectionInfo& record);
    void RelayTargetBytes(CSocketEx* target, RelayConnectionInfo& record);
    void FinishTargetConnect(CSocketEx* target, RelayConnectionInfo& record, bool connected);
};

inline RelayConnectionInfo* RecordOf(CSocketEx* socket) {
    return static_cast<RelayConnectionInfo*>(socket->m_pUserData);
}
