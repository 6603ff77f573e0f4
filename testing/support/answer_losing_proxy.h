// A loopback TCP proxy in front of the test MariaDB that loses one answer: every connection is
// relayed both ways until a client packet holds the armed text. That packet still goes to the
// server; once the server's answer begins, both sides are closed and none of it is relayed. The
// statement ran (under autocommit, its row is committed) and its client never learns so, as when
// the connection breaks between the commit and the reply.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class AnswerLosingProxy {
public:
    AnswerLosingProxy(const std::string& upstreamHost, unsigned upstreamPort);
    ~AnswerLosingProxy();
    AnswerLosingProxy(const AnswerLosingProxy&) = delete;
    AnswerLosingProxy& operator=(const AnswerLosingProxy&) = delete;

    bool ok() const { return listener_ >= 0 && wake_ >= 0; }
    // The loopback port it listens on.
    unsigned port() const { return port_; }
    // The next client packet that holds `text` loses its answer; once.
    void Arm(const std::string& text);
    // How many answers it has lost.
    int lost() const { return lost_.load(); }

private:
    void Run();
    std::string TakeArmedIf(const std::string& seen);

    std::string upstreamHost_;
    unsigned upstreamPort_ = 0;
    int listener_ = -1;
    int wake_ = -1;
    unsigned port_ = 0;
    std::mutex lock_;
    std::string armed_;
    std::atomic<int> lost_{0};
    std::thread thread_;
};

}  // namespace testing_support
