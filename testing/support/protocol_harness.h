// A command interpreter wired to a real loopback connection, with the shipped definitions, a
// program directory of its own for the log, and handlers that tests put in for a code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "connections/net_endpoint.h"
#include "loopback_pair.h"
#include "program_directory.h"
#include "protocol/command_executor.h"
#include "protocol/command_interpreter.h"
#include "temp_dir.h"

namespace testing_support {

// Puts a handler into the table for one code while it lives.
class HandlerOverride {
public:
    HandlerOverride(std::uint32_t code, CommandHandler handler);
    ~HandlerOverride();
    HandlerOverride(const HandlerOverride&) = delete;
    HandlerOverride& operator=(const HandlerOverride&) = delete;

private:
    CommandHandler* slot_;
    CommandHandler saved_;
};

class ProtocolHarness {
public:
    ProtocolHarness();
    ~ProtocolHarness();

    // Feeds bytes to the interpreter as one receive.
    bool Feed(const std::string& bytes);
    // One receive of the endpoint's socket handled as a set-top box's, to its end: its lines run,
    // a block is assembled however many receives it takes, and where the device loop would look
    // again later this waits (for the box's requests to be served, for a block's bytes). False when
    // nothing came or what came was refused (the box's connection would end).
    bool ReceiveFromBox();
    // Everything the service sent to the peer so far (marks the stream, so it never waits long).
    std::string Sent();
    std::vector<std::string> Log() const;
    // True when a log message contains `part`.
    bool Logged(const std::string& part) const;

    TempDir dir;
    // The log goes to `dir` while the harness lives.
    ProgramDirectory programDirectory{dir.path()};
    LoopbackPair pair;
    CNetWork_KP endpoint;
    CNetCmd_KP interpreter;
};

// The shipped definition file, as text.
std::string ShippedDefinitionText();

}  // namespace testing_support
