// Feeds arbitrary bytes to the handshake and frame parser the way the receive path does, once whole
// and in pieces (copying, unmasking in place, and in place taking data frames as they come), and
// checks that all see the same frames, that nothing is consumed beyond the input and that every
// builder's output is well formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relay_uri.h"
#include "websocket_parse.h"

namespace {

struct Event {
    int state;
    std::uint64_t consumed;
    int header0;
    std::uint16_t error;
    std::string payload;
    bool operator==(const Event&) const = default;
};

void Check(bool ok) {
    if (!ok) std::abort();
}

// UTF-8 by its definition, apart from the relay's own reading of it.
bool IsUtf8ByDefinition(const std::uint8_t* s, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = s[i];
        std::size_t len = b < 0x80             ? 1
                          : (b & 0xE0) == 0xC0 ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
        if (len == 0 || i + len > n) return false;
        std::uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        const std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

void CheckBuilders(CWebSocketParse& p, const std::uint8_t* data, std::size_t size) {
    if (p.nState == WebSocketParseHandshake) {
        std::uint32_t need = 0;
        Check(p.BuildHandshakeResponse(nullptr, need) == 0 && need > 0);
        std::vector<std::uint8_t> answer(need);
        std::uint32_t got = need;
        Check(p.BuildHandshakeResponse(answer.data(), got) == 1 && got == need);
        std::string host;
        std::uint16_t port = 0;
        RelayEncoding encoding = RelayText;
        if (ParseRelayUri(p.requestInfo.strResource, host, port, encoding) == 1) {
            Check(port != 0 && port != 0xFFFF && encoding >= RelayText && encoding <= RelayHexText);
        }
    }
    if (p.nState == WebSocketParseHandshakeError || p.nState == WebSocketParseFrameError) {
        std::uint8_t out[256];
        std::uint64_t n = sizeof out;
        Check(p.BuildErrorResponse(out, n) == 1 && n > 0);
    }
    // Echo what came in as the relay would: pong/close echo and a text frame of the raw bytes.
    if (p.nState == WebSocketParseFrame) {
        std::vector<std::uint8_t> out(p.ullDataLength + FrameHeadroomBytes);
        std::uint64_t n = out.size();
        Check(p.BuildFrame(out.data(), p.pFrameData, p.ullDataLength, n, WebSocketPong) == 1 &&
              n <= out.size());
    }
    const std::size_t len = size > 4096 ? 4096 : size;
    std::vector<std::uint8_t> text(CWebSocketParse::TextFrameCapacity(len));
    std::uint64_t n = text.size();
    Check(p.BuildTextFrame(text.data(), data, len, n) == 1 && n <= text.size());
    if (n == 0) return;
    if (p.requestInfo.IsRfc6455()) {
        const std::size_t header = (text[1] & 0x7F) < 126 ? 2 : (text[1] & 0x7F) == 126 ? 4 : 10;
        Check(IsUtf8ByDefinition(text.data() + header, n - header));
    } else {
        Check(text[0] == 0x00 && text[n - 1] == 0xFF && IsUtf8ByDefinition(text.data() + 1, n - 2));
    }
}

enum class Reading { Copy, InPlace, Parts };

// Runs the receive loop over `data` delivered in reads of the given sizes; records each result. Read
// in parts, the pieces of a data frame are joined into one event, which must be the frame read whole.
std::vector<Event> Run(const std::uint8_t* data, std::size_t size, const std::uint8_t* sizes,
                       std::size_t nSizes, bool checkBuilders, Reading reading = Reading::Copy) {
    CWebSocketParse p;
    std::vector<std::uint8_t> pending;
    std::vector<Event> events;
    std::string partPayload;
    std::uint64_t partUsed = 0;
    std::size_t off = 0, read = 0;
    while (off < size) {
        std::size_t chunk = nSizes == 0 ? size : 1 + sizes[read++ % nSizes] * 3;
        if (chunk > size - off) chunk = size - off;
        pending.insert(pending.end(), data + off, data + off + chunk);
        off += chunk;
        std::size_t start = 0;
        for (;;) {
            const std::uint32_t avail = static_cast<std::uint32_t>(pending.size() - start);
            std::uint8_t* at = pending.data() + start;
            const std::uint64_t used = reading == Reading::Copy      ? p.Parse(at, avail)
                                       : reading == Reading::InPlace ? p.ParseInPlace(at, avail)
                                                                     : p.ParsePartsInPlace(at, avail);
            Check(used <= avail);
            Check((used > 0) == (p.nState == WebSocketParseHandshake || p.nState == WebSocketParseFrame ||
                                 p.nState == WebSocketParseFramePart));
            Check(p.nState != WebSocketParseFramePart || reading == Reading::Parts);
            if (p.nState == WebSocketParseFramePart) {
                Check(p.ullDataLength > 0 && p.ullDataLength <= used && p.Opcode() <= WebSocketBinary);
                partPayload.append(reinterpret_cast<const char*>(p.pFrameData), p.ullDataLength);
                partUsed += used;
                start += used;
                continue;
            }
            if (p.nState == WebSocketParseFrame && partUsed == 0) {
                Check(p.ullDataLength < used && (p.ullDataLength == 0) == (p.pFrameData == nullptr));
            }
            if (checkBuilders) CheckBuilders(p, at, avail);
            if (p.nState != WebSocketParseNothing) {
                Event e{p.nState, partUsed + used, p.wHeader[0], p.nErrorCode, partPayload};
                if (p.nState == WebSocketParseFrame && p.pFrameData != nullptr) {
                    e.payload.append(reinterpret_cast<const char*>(p.pFrameData), p.ullDataLength);
                }
                events.push_back(std::move(e));
                partPayload.clear();
                partUsed = 0;
            }
            if (p.nState >= WebSocketParseHandshakeError) return events;  // the relay closes here
            if (used == 0) break;
            start += used;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
    }
    return events;
}

// Text cut into reads anywhere gives the same characters as the text read at once.
void CheckTextCarry(const std::uint8_t* data, std::size_t size, std::size_t cut) {
    auto sanitize = [](Utf8TextCarry& carry, const std::uint8_t* d, std::size_t n, bool flush) {
        std::string out(carry.MeasureText(d, n, flush), '\0');
        Check(carry.WriteText(d, n, flush, reinterpret_cast<std::uint8_t*>(out.data())) == out.size());
        return out;
    };
    Utf8TextCarry once, twice;
    const std::string whole = sanitize(once, data, size, true);
    Check(IsUtf8ByDefinition(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
    cut = cut % (size + 1);
    std::string parts = sanitize(twice, data, cut, false);
    Check(twice.HeldBytes() <= 3);
    parts += sanitize(twice, data + cut, size - cut, true);
    Check(parts == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses how the stream begins, the next few how it is cut into reads.
    const std::uint8_t mode = data[0] % 3;
    const std::size_t nSizes = data[1] % 8;
    if (size < 2 + nSizes) return 0;
    const std::uint8_t* sizes = data + 2;
    const std::uint8_t* body = data + 2 + nSizes;
    const std::size_t bodySize = size - 2 - nSizes;
    static const std::string kRfc =
        "GET /agent?target=127.0.0.1:7 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    static const std::string kHixie =
        "GET /agent?target=127.0.0.1:7 HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\n\r\n12345678";
    std::string stream = mode == 1 ? kRfc : mode == 2 ? kHixie : "";
    stream.append(reinterpret_cast<const char*>(body), bodySize);
    const auto* s = reinterpret_cast<const std::uint8_t*>(stream.data());
    const std::vector<Event> whole = Run(s, stream.size(), nullptr, 0, true);
    const std::vector<Event> pieces = Run(s, stream.size(), sizes, nSizes, false);
    Check(whole == pieces);
    Check(Run(s, stream.size(), sizes, nSizes, false, Reading::InPlace) == whole);
    Check(Run(s, stream.size(), sizes, nSizes, false, Reading::Parts) == whole);
    CheckTextCarry(body, bodySize, nSizes == 0 ? bodySize / 2 : sizes[0] * 7u);
    return 0;
}
