/*
 * Runs bytes through a command interpreter that is bound to the server end of a loopback
 * connection, and collects at the client end what was answered. Input comes either straight from a
 * string through Feed or over the socket through ReceiveFromBox, which drives the receive state
 * machine to its end. The endpoint only borrows the pair's socket and the harness's interpreter,
 * so both links are undone before the members are destroyed.
 */
#include "protocol_harness.h"

#include <string>

#include "connections/block_framing.h"
#include "connections/stb_receive.h"
#include "core/config.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace testing_support {

namespace {
// Sent stops as soon as the bytes read end with this, so an answer under test must not contain it.
constexpr char kStreamMark[] = "\x01<end of what was sent>\x01";
}

// A code without a slot leaves the override without effect. Overrides of one code must end in
// reverse order, since each puts back the handler it found.
HandlerOverride::HandlerOverride(std::uint32_t code, CommandHandler handler)
    : slot_(FindCommandHandlerSlot(code)), saved_(slot_ != nullptr ? *slot_ : nullptr) {
    if (slot_ != nullptr) *slot_ = handler;
}

HandlerOverride::~HandlerOverride() {
    if (slot_ != nullptr) *slot_ = saved_;
}

std::string ShippedDefinitionText() {
    return ReadFileBytes(std::string(ZOL_SOURCE_DIR) + "/config/ZolServer_scpi_cmd.ini");
}

ProtocolHarness::ProtocolHarness() {
    endpoint.m_socket = pair.server;
    endpoint.m_cmd = &interpreter;
    interpreter.endpoint = &endpoint;
    // The shipped definitions alone, whatever the global dictionary holds.
    interpreter.OwnDictionary() = Cdev_scpi();
    interpreter.OwnDictionary().ParseDefinitionText(ShippedDefinitionText());
}

ProtocolHarness::~ProtocolHarness() {
    // Members go in reverse order, the interpreter before the endpoint, which must not keep a
    // pointer to it.
    endpoint.m_cmd = nullptr;
    endpoint.m_socket = platform::kInvalidSocket;  // the pair closes it
}

bool ProtocolHarness::Feed(const std::string& bytes) {
    // The interpreter gets a writable copy with a closing NUL that the length leaves out: "AB" is
    // passed as 2 with three bytes in the buffer.
    std::string copy = bytes;
    copy.push_back('\0');
    return interpreter.ParseAndExecute(static_cast<int>(bytes.size()), copy.data());
}

bool ProtocolHarness::ReceiveFromBox() {
    std::string bytes(kReceiveChunkBytes, '\0');
    const long n = platform::ReceiveSome(endpoint.m_socket, bytes.data(), kReceiveChunkBytes, true);
    if (n <= 0) return false;
    bytes.resize(static_cast<std::size_t>(n));
    StbReceive receive;
    receive.Begin(std::move(bytes));
    for (;;) {
        switch (receive.Advance(endpoint)) {
            case StbReceive::Step::kDone:
                return receive.Result();
            case StbReceive::Step::kAwaitServed:
                // A box that is gone has nobody to answer: the rest of what it sent is not served.
                if (endpoint.AwaitServedRequests() != RequestsServed::kServed) return true;
                break;
            case StbReceive::Step::kMoreBytes: {
                const int left = platform::MsUntil(receive.Deadline());
                if (left <= 0) {
                    // The loop goes on after this, so that the next Advance can settle the
                    // outcome.
                    receive.TimeOut();
                    break;
                }
                platform::WaitSocketEvent(endpoint.m_socket, false, left);
                receive.ReadBlockBytes(endpoint);
                break;
            }
        }
    }
}

std::string ProtocolHarness::Sent() {
    // The mark goes out by the same socket as the answers, and TCP keeps the order, so what
    // precedes it is all that was sent earlier. When it can't be written, what is left is read
    // until the close.
    std::string mark = kStreamMark;
    if (pair.server < 0 || !WriteAllBytes(pair.server, mark)) return ReadUntilClosed(pair.client, 2000);
    std::string got;
    while (got.size() < mark.size() || got.compare(got.size() - mark.size(), mark.size(), mark) != 0) {
        // One byte at a time, so that nothing behind the mark is taken.
        std::string more = ReadBytes(pair.client, 1, 10000);
        if (more.empty()) return got;
        got += more;
    }
    got.resize(got.size() - mark.size());
    return got;
}

std::vector<std::string> ProtocolHarness::Log() const { return ReadLogMessages(dir.path()); }

bool ProtocolHarness::Logged(const std::string& part) const {
    for (const std::string& m : Log()) {
        if (m.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace testing_support
