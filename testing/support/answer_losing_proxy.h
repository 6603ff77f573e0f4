// A loopback TCP proxy in front of the test MariaDB that loses one answer: every connection is
// relayed both ways until a client packet holds the armed text. That packet still goes to the
// server; once the server's answer begins, none of it is relayed: both sides are closed (the
// connection breaks between the commit and the reply), or the connection is held open with the
// answer withheld (a server that stops answering, until the client's read limit gives up). The
// statement ran (under autocommit, its row is committed) and its client never learns so. Or the
// connection goes silent at that packet (a path that broke without a word): it and all that
// follows, either way, are dropped, and neither side hears of the other's end.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class AnswerLosingProxy {
public:
    enum class Loss { kClose, kWithhold, kSilence };

    AnswerLosingProxy(const std::string& upstreamHost, unsigned upstreamPort);
    ~AnswerLosingProxy();
    AnswerLosingProxy(const AnswerLosingProxy&) = delete;
    AnswerLosingProxy& operator=(const AnswerLosingProxy&) = delete;

    bool ok() const { return listener_ >= 0 && wake_ >= 0; }
    // The loopback port it listens on.
    unsigned port() const { return port_; }
    // The next client packet that holds `text` loses its answer; once.
    void Arm(const std::string& text, Loss loss = Loss::kClose);
    // How many answers it has lost.
    int lost() const { return lost_.load(); }

private:
    void Run();
    bool TakeArmedIf(const std::string& seen, Loss& loss);

    std::string upstreamHost_;
    unsigned upstreamPort_ = 0;
    int listener_ = -1;
    int wake_ = -1;
    unsigned port_ = 0;
    std::mutex lock_;
    std::string armed_;
    Loss loss_ = Loss::kClose;
    std::atomic<int> lost_{0};
    std::thread thread_;
};

}  // namespace testing_support
