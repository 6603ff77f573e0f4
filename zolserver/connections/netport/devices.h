// The devices mounted on NETPORT numbers: per number the record of the exchange in progress
// (flags shared by the NETPORT's command thread and the device connection's receive side), the
// mounted object with its command thread, mounting and unmounting, and the card-type look-ups.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "connections/netport/links.h"
#include "connections/netport/rings.h"

class CZol;

// The marker of "no card type" in NETPORT records, and the type of a device connected by address
// whose card type is not known yet.
constexpr std::int32_t kNoCardType = 999999;
constexpr std::int32_t kTypeNotYetKnown = -999999;
constexpr int kNetportIdentityBytes = 20;

struct NetportRecord {
    std::atomic<std::int32_t> mountedType{0};
    char identity[kNetportIdentityBytes]{};  // under g_netportMountLock
    std::atomic<std::uint8_t> busy{0};
    std::atomic<std::uint8_t> replyDone{0};
    std::atomic<std::uint8_t> replyOk{0};
    std::atomic<std::uint8_t> heartbeat{0};
    std::atomic<std::uint8_t> idle{0};
    CZol* device = nullptr;  // under g_netportMountLock
    // The NETPORT link the device was mounted with (connections/netport/links.h); under g_netportMountLock.
    std::uint64_t mountLink = 0;
    std::atomic<std::int32_t> kind{0};
    char filePath[kNetportPathBytes]{};
    // Signalled after `replyDone`, `heartbeat`, `idle` or `busy` changed, and when the device's
    // thread is stopped: the command thread waits on it instead of looking every few ms.
    std::mutex changeLock;
    std::condition_variable changed;
};

extern NetportRecord g_netports[kNetportTableCount];
// Held while a NETPORT is mounted or unmounted and while its identity is read or written.
extern platform::CriticalSection g_netportMountLock;

// Wakes the threads that wait on the record (call after changing its flags).
void SignalNetportRecord(NetportRecord& record);
// The device side's marks: a heartbeat came (it restarts the exchange's time limit), the receive
// side is at rest again.
void MarkNetportHeartbeat(NetportRecord& record);
void MarkNetportIdle(NetportRecord& record);

class CZol {
public:
    CZol() = default;
    CZol(const CZol&) = delete;
    CZol& operator=(const CZol&) = delete;
    // Stops the command thread and waits until it has ended; never on that thread.
    virtual ~CZol();
    virtual bool Init(std::int32_t netport, std::int32_t type) = 0;
    virtual bool IsReady() = 0;
    virtual std::int32_t GetState() = 0;

    bool Attach(std::int32_t netport, std::int32_t type);
    void StageRequest(const char (&command)[kNetportCommandBytes], std::int32_t kind,
                      const char (&path)[kNetportPathBytes]);
    // One exchange of the staged command: 0 reply handled, -1 no reply in time (or no socket to send
    // the command on), -2 too many heartbeats, -3 stopped, -4 bad reply, -5 empty command.
    std::int32_t ExchangeRequest();

    std::int32_t netport = 0;
    std::int32_t mountedType = 0;
    std::atomic<std::int32_t> runningThreads{0};
    std::atomic<std::uint8_t> stop{0};
    // Signalled when the thread ends.
    std::mutex threadsLock;
    std::condition_variable threadEnded;
    char stagedCommand[kNetportCommandBytes]{};
    std::int32_t stagedKind = 0;
    char stagedPath[kNetportPathBytes]{};
};

class CZol_NBSeven : public CZol {
public:
    bool Init(std::int32_t netport, std::int32_t type) override;
    bool IsReady() override { return true; }
    std::int32_t GetState() override { return 0; }
};

// Serves the NETPORT's commands one at a time: each is sent to the device from this thread and its
// reply awaited here, so nothing else stands between a Web client's command and the device.
void NetportCommandThread(void* device);

// The card-type look-ups, under g_deviceTypeConfigLock.
bool IsKnownCardType(std::int32_t type);
std::u16string GetCardTypeName(std::int32_t type);
std::u16string GetCardTypeFunction(std::int32_t type);

// Writes the first 16 bytes of the identity (system code page) over the record's; true when they
// were the same already.
bool SetNetportIdentity(int netport, const std::u16string& identity);
// The record's identity text.
std::string GetNetportIdentity(int netport);
void MountNetportDevice(int netport, std::int32_t oldType, std::int32_t newType, const std::string& identity);
// Ends the mount; the NETPORT's link and clients go with it while the link is still the mount's.
// Once a newer device linked the number, only the old device's clients are shut down.
void UnmountNetportDevice(int netport, std::int32_t oldType);
// UnmountNetportDevice for the mount made with `link`; false, with nothing changed, when nothing
// is mounted or the mount is a newer one's.
bool UnmountNetportDeviceOf(int netport, std::uint64_t link);
// The rest state: no exchange, the device side idle.
void SetNetportRestState(int netport);

// Sends `bytes` to the Web client whose exchange runs on the NETPORT; not kSent (with a log line
// naming the NETPORT) when there is none or the send failed.
// kNoSocket: the requester's connection has no socket any more; kFailed: the send failed.
enum class RequesterSend { kSent, kNoRequester, kFailed, kNoSocket };
RequesterSend SendToNetportRequester(int netport, const char* bytes, int length);
// The same without a log line: the caller writes its own.
RequesterSend DeliverToNetportRequester(int netport, const char* bytes, int length);
// Ends the exchange that runs on the record (nothing when none runs) with its outcome: the
// NETPORT's command thread sees the reply done.
void CompleteNetportExchange(NetportRecord& record, bool ok);
