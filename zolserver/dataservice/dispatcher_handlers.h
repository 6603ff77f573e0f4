// What the handlers of the main-thread dispatcher share: the answer's send path and the handlers
// that live beside their transactions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

enum class AnswerSocket { kKt310, kStb, kWebClient };

// Which failure line a failed send writes.
enum class AnswerKind {
    kConfirm,    // "#111\r\n" of a confirm or status answer
    kError,      // "#110\r\n"
    kData,       // a data block
    kEmptyData,  // the "#111\r\n" of an empty data answer
};

// One send of the answer on the connection's socket; a failure logs the tag's line with the error
// code and, when the host has no network, the network line. Nothing else changes.
void SendHandlerAnswer(AnswerSocket socket, int connection, const char* tag, const char* bytes, int length,
                       AnswerKind kind);
void SendConfirm(AnswerSocket socket, int connection, const char* tag, bool success);

// Writes "ZolServer(<tag>) <message>" (UTF-8 program text).
void WriteHandlerLog(const char* tag, const char* message);

// Sets a busy flag for the life of the object.
class BusyFlag {
public:
    explicit BusyFlag(std::atomic<std::uint8_t>& flag) : flag_(flag) { flag_.store(1); }
    ~BusyFlag() { flag_.store(0); }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;

private:
    std::atomic<std::uint8_t>& flag_;
};

// The handlers of the work posted for a connection run while the dispatcher holds the
// connection's busy flag and has found the connection still the one that posted the work.
// The handlers of request codes 7 to 15 (connection `n`, 1 to 1000); `payload` is the message's.
// A "#110" takes back what the command recorded for the request.
void RunDeviceRegistrationHandler(int n, int code, const std::string& payload);
// The handlers of WM_ZOL_SET_DEVICE_CATEGORY to WM_ZOL_STB_MAC_REGISTRATION; `wParam` is the message's.
// A "#110" takes back what the command recorded.
void RunCategoryOrStbRegistrationHandler(std::uint32_t message, std::uint64_t wParam, int connection,
                                         const std::string& text);
