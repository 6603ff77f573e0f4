// The command interpreter that every connection owns: received bytes become command lines, each
// line becomes parsed commands, each command runs in the executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connections/session_text_handler.h"
#include "core/request_codes_and_replies.h"
#include "protocol/command_dictionary.h"

// A command line holds at most this many bytes before its CR LF (a 1024-byte buffer with CR LF and NUL).
constexpr std::size_t kMaxCommandLineBytes = 1021;

class CNetCmd_KP : public SessionTextHandler {
public:
    CNetCmd_KP();
    CNetCmd_KP(const CNetCmd_KP&) = delete;
    CNetCmd_KP& operator=(const CNetCmd_KP&) = delete;
    virtual ~CNetCmd_KP();

    void SetWebClientNumber(std::int32_t number) override { webClientNumber = number; }
    void SetKt310ConnectionNumber(std::int32_t number) override { kt310ConnectionNumber = number; }
    void SetKt310PeerIp(const std::u16string& ip) override { kt310PeerIp() = ip; }
    void SetStbConnectionNumber(std::int32_t number) override { stbConnectionNumber = number; }
    void SetStbPeerIp(const std::u16string& ip) override { stbPeerIp() = ip; }

    // Handles the bytes of one receive. Complete lines run now, each once the connection's
    // earlier requests are served (those that must wait for an event loop are held); bytes after
    // the last CR LF wait for the next receive. False when a line did not parse or a command
    // failed: the connection is then to be closed.
    bool ParseAndExecute(int length, char* text) override;
    bool HoldsLines() const override { return !heldLines_.empty(); }
    bool RunHeldLines() override;

    // Runs parsedCommands[command]; `line` is the command line with its CR LF.
    bool ExecuteCommand(const char* line, std::size_t command);

    // The definitions the interpreter parses with: the service's, which nothing changes once
    // they are loaded, shared by every connection; or the interpreter's own, which a test may
    // give it (a copy of the service's on first use).
    const Cdev_scpi& Dictionary() const { return ownDictionary_ ? *ownDictionary_ : g_scpiDictionary; }
    Cdev_scpi& OwnDictionary();

    std::vector<ScpiParsedCommandRecord> parsedCommands;
    // Where the interpreter answers: its session's endpoint.
    ReplySink* endpoint = nullptr;
    std::uint8_t netportMode = 0;
    std::int32_t netportNumber = 0;
    std::int32_t netportDeviceType = 0;
    std::u16string paramCopies[33];
    std::int32_t webClientNumber = 0;
    std::int32_t remoteDeviceNumber = 0;
    std::int32_t kt310ConnectionNumber = 0;
    std::int32_t stbConnectionNumber = 0;

    // The NETPORT device the client selected (20010) and the path 20002 set for its files.
    std::u16string& deviceTypeName() { return paramCopies[0]; }
    std::u16string& deviceFunctionName() { return paramCopies[1]; }
    std::u16string& fileSavePath() { return paramCopies[2]; }
    void EmptyDeviceSelection() {
        deviceTypeName().clear();
        deviceFunctionName().clear();
        fileSavePath().clear();
    }
    std::u16string& kt310PeerIp() { return paramCopies[31]; }
    std::u16string& stbPeerIp() { return paramCopies[32]; }

    // Bytes of a line that has not ended yet.
    const std::string& PendingLine() const override { return pendingLine; }

private:
    // Runs lines[from..] and keeps `tail`, as a receive's lines run.
    bool RunLines(std::vector<std::string>&& lines, std::size_t from, std::string&& tail);
    bool HandleLine(const std::string& line);
    bool KeepPendingLine(std::string&& tail);
    void SendParseError(int logVariant);

    std::string pendingLine;
    // The lines of a receive that wait for the connection's requests, and its bytes after them.
    std::vector<std::string> heldLines_;
    std::string heldTail_;
    std::unique_ptr<Cdev_scpi> ownDictionary_;
};

// The interpreter of a new session, answering through `replies`: what the service installs as the
// sessions' text handler factory.
SessionTextHandler* NewCommandInterpreter(ReplySink& replies);
