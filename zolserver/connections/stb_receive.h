// What a set-top box sends, taken one receive at a time: command lines run in the box's
// interpreter; an alarm block is assembled, however many receives it takes, and handed to the
// main thread, which stores it and answers. A block that cannot be taken is answered "#110" and
// ends the connection.
//
// Nothing here waits: each step says what it needs next. The device loop, which serves every box,
// drives it beside its other connections, stopping the box's reads while its requests are on the
// main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class CNetWork_KP;

class StbReceive {
public:
    StbReceive();
    ~StbReceive();
    StbReceive(const StbReceive&) = delete;
    StbReceive& operator=(const StbReceive&) = delete;

    enum class Step {
        kDone,         // the receive is handled; Result() tells whether the connection stays
        kMoreBytes,    // a block waits for bytes: ReadBlockBytes once the socket is readable, or
                       // TimeOut() at Deadline()
        kAwaitServed,  // the next line or block waits until the box's requests are served (or
                       // the hold-off of a failed hand-over is over)
    };

    // Whether a receive is still being handled (its lines, or a block that spans receives).
    bool Busy() const { return pos_ < bytes_.size() || block_ != nullptr; }

    // Starts on the bytes of one receive; the one before must be done.
    void Begin(std::string bytes);
    // Handles as much as it can without waiting.
    Step Advance(CNetWork_KP& endpoint);
    bool Result() const { return result_; }

    // For kMoreBytes: what the socket holds for the block now, without waiting; a peer that
    // closed, a failed socket, a block that can grow no further end its assembly (the next
    // Advance refuses it).
    void ReadBlockBytes(CNetWork_KP& endpoint);
    // When the block's bytes stopped coming before it was whole; or a stage of its header.
    std::chrono::steady_clock::time_point Deadline() const;
    void TimeOut();

private:
    class Block;

    std::string bytes_;
    std::size_t pos_ = 0;
    bool result_ = true;
    std::unique_ptr<Block> block_;
};
