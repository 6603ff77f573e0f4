// Throughput of the frame parser and builders: bytes per second through Parse (browser frames in),
// BuildFrame (binary frames out), BuildTextFrame (target text out) and the handshake round.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client_frame_test_util.h"
#include "websocket_parse.h"

namespace {

using testutil::Bytes;

// Feeds the whole upgrade request in one Parse call. The benchmarks that call this do so before
// their timed loop, so its cost stays out of their figures.
void Handshake(CWebSocketParse& p) {
    const std::string r = testutil::Rfc6455Request();
    p.Parse(Bytes(r), static_cast<std::uint32_t>(r.size()));
}

// About 1 MiB of masked binary frames of the given payload size, parsed as one receive buffer.
void BM_ParseMaskedFrames(benchmark::State& state) {
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    // Only whole frames go in: a 64-byte payload makes a 70-byte masked frame, so 14979 of them
    // fit in 1 MiB. The empty check still admits one frame larger than that.
    std::string wire;
    const std::string frame = testutil::MaskedFrame(0x82, std::string(payload, 'x'));
    while (wire.size() + frame.size() <= (1u << 20) || wire.empty()) wire += frame;
    // One parser serves all iterations. This works because wire ends on a frame boundary, so each
    // pass starts with a fresh header.
    CWebSocketParse p;
    Handshake(p);
    for (auto _ : state) {
        std::size_t off = 0;
        while (off < wire.size()) {
            // The return value moves the offset, so the loop ends only if each call consumes at
            // least one byte.
            off += p.Parse(Bytes(wire) + off, static_cast<std::uint32_t>(wire.size() - off));
            benchmark::DoNotOptimize(p.pFrameData);
        }
    }
    // Counts headers and masks too, unlike the build benchmarks, which count payload alone.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
// 64 fits the 7-bit length, 1024 takes the 16-bit one, and 65536 is the first size that needs the
// 64-bit one.
BENCHMARK(BM_ParseMaskedFrames)->Arg(64)->Arg(1024)->Arg(65536)->Arg(131072);

void BM_BuildBinaryFrame(benchmark::State& state) {
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    const std::string data(payload, 'y');
    std::vector<std::uint8_t> out(payload + FrameHeadroomBytes);
    CWebSocketParse p;
    Handshake(p);
    for (auto _ : state) {
        // Set again for each call, so nothing the previous call left in it carries over.
        std::uint64_t size = out.size();
        p.BuildFrame(out.data(), Bytes(data), data.size(), size, WebSocketBinary);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_BuildBinaryFrame)->Arg(64)->Arg(65536)->Arg(1 << 20);

// Target text: plain ASCII, and text with a multibyte character every 16 bytes split across reads.
void BM_BuildTextFrame(benchmark::State& state) {
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    std::string data;
    while (data.size() < payload)
        data += state.range(1) != 0 ? "abcdefghijklm\xE2\x82\xAC" : "abcdefghijklmnop";
    // Both patterns are 16 bytes long, so 65536 is exactly 4096 repeats and nothing is cut; a size
    // not divisible by 16 could end inside a character.
    data.resize(payload);
    std::vector<std::uint8_t> out(CWebSocketParse::TextFrameCapacity(payload));
    CWebSocketParse p;
    Handshake(p);
    for (auto _ : state) {
        std::uint64_t size = out.size();
        p.BuildTextFrame(out.data(), Bytes(data), data.size(), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_BuildTextFrame)->Args({65536, 0})->Args({65536, 1});

void BM_HandshakeAndAnswer(benchmark::State& state) {
    const std::string r = testutil::Rfc6455Request();
    std::uint8_t answer[300];
    for (auto _ : state) {
        // A new parser per iteration, since each handshake must start from the initial state; its
        // construction is therefore timed too.
        CWebSocketParse p;
        p.Parse(Bytes(r), static_cast<std::uint32_t>(r.size()));
        std::uint32_t size = sizeof answer;
        p.BuildHandshakeResponse(answer, size);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeAndAnswer);

}  // namespace

BENCHMARK_MAIN();
