// quillmar bench: both ways between two ports at full speed, with what
// arrived, what was lost and how fast.
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/cli.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

int Bench(const std::string& a, const std::string& b, double seconds, bool json) {
    Target ta = AttachPort(a), tb = AttachPort(b);
    TakePort(ta);
    TakePort(tb);
    if (ta.port->device() == tb.port->device()) {
        Fail(fmt::format("bench {} {}: give two different ports, one to send and one to receive", a, b));
    }
    uint8_t before[2] = {0, 0};
    Check(ta, ta.port->lineErrors(&before[0]), "checking the port");
    Check(tb, tb.port->lineErrors(&before[1]), "checking the port");
    // Drop whatever waits from before.
    for (Target* t : {&ta, &tb}) {
        uint8_t junk[8192];
        uint32_t got = 0;
        while (t->port->readSome(junk, sizeof junk, &got) == qm::Status::Ok && got) {
        }
    }
    struct Direction {
        std::string name;
        std::atomic<uint64_t> sent{0}, received{0}, gaps{0};
        // The last read while the writers ran: what had arrived, and when.
        std::mutex m;
        uint64_t streamedBytes = 0;
        Clock::time_point streamedAt{};
    };
    Direction dirs[2];
    dirs[0].name = a + " -> " + b;
    dirs[1].name = b + " -> " + a;
    std::atomic<bool> stop{false};
    auto writer = [&](qm::Port* p, Direction* d) {
        // As much as the ring can take; writeSome waits for room itself.
        std::vector<uint8_t> buf(p->dataCapacity());
        uint64_t seq = 0;
        while (!stop) {
            for (auto& x : buf) x = static_cast<uint8_t>(seq++ * 7 + 3);
            seq -= buf.size();
            uint32_t taken = 0;
            if (p->writeSome(buf.data(), static_cast<uint32_t>(buf.size()), &taken) != qm::Status::Ok) break;
            seq += taken;
            d->sent += taken;
        }
    };
    auto reader = [&](qm::Port* p, Direction* d, std::atomic<bool>* done) {
        std::vector<uint8_t> buf(8192);
        uint64_t seq = 0;
        while (!*done) {
            uint32_t got = 0;
            if (p->read(buf.data(), static_cast<uint32_t>(buf.size()), 20, &got) == qm::Status::Ok) {
                for (uint32_t i = 0; i < got; ++i) {
                    if (buf[i] != static_cast<uint8_t>(seq * 7 + 3)) {
                        // Bytes went missing: pick the sequence up again
                        // from this byte (183 is 7's inverse mod 256).
                        d->gaps++;
                        seq = static_cast<uint8_t>((buf[i] - 3) * 183);
                    }
                    ++seq;
                }
                d->received += got;
                if (!stop) {
                    std::lock_guard<std::mutex> lock(d->m);
                    d->streamedBytes = d->received;
                    d->streamedAt = Clock::now();
                }
            }
        }
    };
    std::atomic<bool> readersDone{false};
    auto start = Clock::now();
    std::thread w0(writer, ta.port.get(), &dirs[0]), w1(writer, tb.port.get(), &dirs[1]);
    std::thread r0(reader, tb.port.get(), &dirs[0], &readersDone), r1(reader, ta.port.get(), &dirs[1], &readersDone);
    // A line a second, so that a stall shows when it happens: each
    // direction's rate, the gaps so far, and how long each port's CTS was
    // off (sampled every 50 ms).
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t lastReceived[2] = {0, 0};
    double ctsOffMs[2] = {0, 0};
    int second = 0;
    auto nextLine = start + std::chrono::seconds(1);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Target* ports[2] = {&ta, &tb};
        for (int i = 0; i < 2; ++i) {
            uint8_t msr = kMsrCts;
            qm::Status st = ports[i]->port->modemStatus(&msr);
            if (st == qm::Status::Ok && !(msr & kMsrCts)) ctsOffMs[i] += 50;
            // A driver that went away ends the run now, saying so, not
            // after the time asked for.
            if (st != qm::Status::Ok && st != qm::Status::Busy && !ports[i]->port->alive()) {
                stop = readersDone = true;
                w0.join();
                w1.join();
                r0.join();
                r1.join();
                Check(*ports[i], qm::Status::NoDriver, "streaming");
            }
        }
        if (json || Clock::now() < nextLine) continue;
        ++second;
        nextLine += std::chrono::seconds(1);
        std::string text = fmt::format("{:>4} s", second);
        for (int i = 0; i < 2; ++i) {
            uint64_t now = dirs[i].received.load();
            text += fmt::format("  {}: {:6.1f} kB/s", dirs[i].name, (now - lastReceived[i]) / 1000.0);
            lastReceived[i] = now;
        }
        text += fmt::format("  gaps {}  CTS off {} ms / {} ms", dirs[0].gaps + dirs[1].gaps, ctsOffMs[0],
                            ctsOffMs[1]);
        fmt::print("{}\n", text);
        std::fflush(stdout);
    }
    // The rate is what arrived while both ends streamed, up to the last read
    // before the writers stopped: the bytes still in the rings and on the
    // line then arrive afterwards and count towards the totals and the
    // loss, not the rate.
    stop = true;
    w0.join();
    w1.join();
    // Let what is in the rings and on the line arrive: until nothing more
    // has come for half a second (at a low rate the rings take seconds).
    auto drainStart = Clock::now();
    uint64_t seen = dirs[0].received + dirs[1].received;
    auto lastChange = Clock::now();
    while (Clock::now() - lastChange < std::chrono::milliseconds(500) &&
           Clock::now() - drainStart < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t now = dirs[0].received + dirs[1].received;
        if (now != seen) {
            seen = now;
            lastChange = Clock::now();
        }
    }
    readersDone = true;
    r0.join();
    r1.join();
    double secs = std::chrono::duration<double>(lastChange - start).count();
    double rate[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::lock_guard<std::mutex> lock(dirs[i].m);
        double streamed = std::chrono::duration<double>(dirs[i].streamedAt - start).count();
        if (dirs[i].streamedBytes > 0 && streamed > 0) rate[i] = dirs[i].streamedBytes / streamed / 1000.0;
    }
    uint8_t after[2] = {0, 0};
    Check(ta, ta.port->lineErrors(&after[0]), "reading the line errors");
    Check(tb, tb.port->lineErrors(&after[1]), "reading the line errors");
    if (json) {
        std::string out = "{\"seconds\": " + fmt::format("{:.3f}", secs) + ", \"directions\": [";
        for (int i = 0; i < 2; ++i) {
            const auto& d = dirs[i];
            uint64_t lost = d.sent > d.received ? d.sent - d.received : 0;
            out += fmt::format(
                "{}{{\"from\": \"{}\", \"to\": \"{}\", \"sent\": {}, \"received\": {}, "
                "\"lost\": {}, \"gaps\": {}, \"kB_per_s\": {:.2f}, \"cts_off_ms\": {}}}",
                i ? ", " : "", i ? b : a, i ? a : b, d.sent.load(), d.received.load(), lost,
                d.gaps.load(), rate[i], ctsOffMs[i]);
        }
        out += fmt::format("], \"line_errors\": {{\"{}\": \"{}\", \"{}\": \"{}\"}}}}", a,
                           qm::DescribeLineErrors(after[0]), b, qm::DescribeLineErrors(after[1]));
        fmt::print("{}\n", out);
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        const auto& d = dirs[i];
        uint64_t lost = d.sent > d.received ? d.sent - d.received : 0;
        fmt::print("{}: {:.1f} kB/s while streaming; {} bytes in {:.1f} s, lost {} (in {} gaps)\n", d.name,
                   rate[i], d.received.load(), secs, lost, d.gaps.load());
    }
    fmt::print("line errors: {} {}, {} {}\n", a, qm::DescribeLineErrors(after[0]), b,
               qm::DescribeLineErrors(after[1]));
    return 0;
}

struct BenchOptions {
    bool json = false;
    std::string port;
    std::string portB;
    double seconds = 5;
};

}  // namespace

std::function<int()> AddBench(CLI::App* app) {
    auto v = std::make_shared<BenchOptions>();
    app->add_option("PORT_A", v->port, "first port")->required();
    app->add_option("PORT_B", v->portB, "second port")->required();
    app->add_option("--seconds", v->seconds, "how long to stream")->capture_default_str();
    app->add_flag("--json", v->json, "one JSON object at the end instead of the lines");
    app->footer("\nExample: quillmar bench 0 1 --seconds 10");
    return [v] {
        if (!(std::isfinite(v->seconds) && v->seconds > 0 && v->seconds <= 86400)) {
            Fail(fmt::format("--seconds {}: give a number of seconds above 0 and at most 86400", v->seconds));
        }
        return Bench(v->port, v->portB, v->seconds, v->json);
    };
}

}  // namespace qmcli
