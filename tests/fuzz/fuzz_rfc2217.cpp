// libFuzzer target: arbitrary bytes from a network peer into an RFC 2217
// session, as `quillmar serve` runs it (a port that takes rates up to
// 921600 bit/s) and as the simulated far end does (a device that takes 50
// to 4000000). The first byte picks the side and how the input is cut into
// reads. Beyond crashes and sanitizer reports it checks that the session
// never answers more than a bounded amount per byte received, never hands
// the line more data than it was sent, and leaves the side with a setup it
// accepted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/rfc2217.h"
#include "tests/rfc2217_side.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    bool farEnd = data[0] & 1;
    size_t chunk = 1 + (data[0] >> 1);
    FakeSide side;
    side.lowest = farEnd ? 50 : 1;
    side.highest = farEnd ? 4000000 : 921600;
    std::string net, line;
    rfc2217::Session session(
        &side, [&](const char* d, size_t n) { net.append(d, n); },
        [&](const uint8_t* d, size_t n) { line.append(reinterpret_cast<const char*>(d), n); });
    session.start();
    size_t fed = 0;
    for (size_t at = 1; at < size && !session.failed(); at += chunk) {
        size_t n = std::min(chunk, size - at);
        session.received(reinterpret_cast<const char*>(data + at), n);
        fed += n;
        // The port's side speaks too, between the peer's reads.
        uint8_t msr = data[at];
        session.modemState(msr);
        if (msr & 1) session.send(data + at, n);
    }
    if (line.size() > fed) abort();
    // Replies: a few per request byte at most, plus the opening offers and
    // the port's own data (each byte at most doubled by IAC escaping) and
    // its notifications.
    if (net.size() > 64 + 16 * fed + 2 * fed + 16 * (size / chunk + 1)) abort();
    const rfc2217::Setup& s = side.s;
    if (s.baud < side.lowest || s.baud > side.highest || s.dataBits < 5 || s.dataBits > 8) abort();
    return 0;
}
