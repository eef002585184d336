// Modbus RTU transactions through the client library on a port in RS-485
// mode: read 10 holding registers of slave 17 (an 8-byte request, a
// 25-byte reply), again and again, and print how many a second against the
// wire's floor (both frames at 11 bits a character, the device's reply
// delay, and a 3.5-character silence after each frame: 1.75 ms above
// 19200 bit/s). Like any master it keeps the silence before each request.
//
//   bench_rs485 NAMESPACE PORT RATE [POLLS] [REPLY_DELAY_MS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "sim/rs485_bus.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: bench_rs485 NAMESPACE PORT RATE [POLLS] [REPLY_DELAY_MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    std::string ns = argv[1], portName = argv[2];
    int rate = std::atoi(argv[3]);
    int polls = argc > 4 ? std::atoi(argv[4]) : 200;
    double delayMs = argc > 5 ? std::atof(argv[5]) : 0;
    if (rate <= 0 || polls <= 0) return Usage();

    qm::Status st;
    std::string why;
    auto port = qm::Port::Attach(portName, ns, &st, &why);
    if (!port) {
        std::fprintf(stderr, "bench_rs485: %s\n", why.c_str());
        return 1;
    }
    bool applies = false, accepted = false;
    std::string text = std::to_string(rate) + ",8E1";
    auto settings = qm::ParseLineSettings(text, &why);
    if (port->open() != qm::Status::Ok || port->setInterfaceMode(kInterfaceRs485, &applies) != qm::Status::Ok ||
        !applies || port->setLineSettings(*settings, &accepted) != qm::Status::Ok || !accepted) {
        std::fprintf(stderr, "bench_rs485: %s: cannot set it to RS-485 at %s\n", portName.c_str(), text.c_str());
        return 1;
    }

    std::vector<uint8_t> request = {17, 3, 0, 0, 0, 10};
    uint16_t crc = sim::ModbusCrc16(request.data(), request.size());
    request.push_back(static_cast<uint8_t>(crc));
    request.push_back(static_cast<uint8_t>(crc >> 8));
    constexpr size_t kReply = 25;

    double charMs = 11.0 * 1000.0 / rate;
    double silenceMs = rate > 19200 ? 1.75 : 3.5 * charMs;
    // A master keeps the silence after each reply before its next request;
    // the UART's receive time-out (four characters) has passed already
    // when the last bytes come in.
    auto gap = std::chrono::duration<double, std::milli>(std::max(0.0, silenceMs - 4 * charMs));
    auto poll = [&](bool* ok) {
        uint8_t reply[64];
        size_t got = 0;
        *ok = port->writeAll(request.data(), request.size(), 1000, nullptr, nullptr, qm::Port::Drain::NoWait) ==
              qm::Status::Ok;
        while (*ok && got < kReply) {
            uint32_t n = 0;
            if (port->read(reply + got, static_cast<uint32_t>(kReply - got), 1000, &n) != qm::Status::Ok) *ok = false;
            got += n;
        }
        *ok = *ok && sim::ModbusCrc16(reply, kReply - 2) == (reply[kReply - 2] | (reply[kReply - 1] << 8)) && reply[0] == 17 &&
              reply[2] == 20 && reply[kReply - 3] == 9;
        auto until = std::chrono::steady_clock::now() + gap;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    bool ok = false;
    poll(&ok);  // the first settles the line
    int errors = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < polls; ++i) {
        poll(&ok);
        if (!ok) ++errors;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double wireMs = (request.size() + kReply) * charMs + 2 * silenceMs + delayMs;
    double tps = polls / s, floorTps = 1000.0 / wireMs;
    std::printf("%-8d %9.3f %9.3f %8.1f %8.1f %6.1f%% %7d\n", rate, s * 1000.0 / polls, wireMs, tps, floorTps,
                100.0 * tps / floorTps, errors);
    return errors ? 1 : 0;
}
