// quillmar trace: both directions of a port as the driver moved them,
// whoever drives the port, from the driver's trace ring. The ring is
// overwritten, never waited for: a tracer that falls behind says how many
// bytes it missed.
#include "tools/quillmar/trace.h"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/output_file.h"
#include "client/trace_reader.h"
#include "platform/ipc.h"
#include "tools/cli.h"
#include "tools/quillmar/subcommands.h"
#include "tools/stop_signals.h"

namespace qmcli {

namespace {


// The port's ring, mapped.
class Ring {
public:
    explicit Ring(const std::string& device) {
        ok_ = ipc::Open(g_namespace, device + ".tr", ipc::Kind::Section, &obj_) == ipc::Status::Ok &&
              obj_.payloadSize >= kTraceBlockBytes;
    }
    ~Ring() { ipc::Close(&obj_); }
    bool ok() const { return ok_; }
    uint8_t* block() const { return static_cast<uint8_t*>(obj_.payload); }

private:
    ipc::Object obj_;
    bool ok_ = false;
};

std::string Marks(uint8_t flags) {
    std::string m;
    if (flags & kTraceBreak) m += " <break>";
    if (flags & kTraceFraming) m += " <framing error>";
    if (flags & kTraceParity) m += " <parity error>";
    if (flags & kTraceOverrun) m += " <overrun before it>";
    if (flags & kTraceLost) m += " <lost: receive ring full>";
    return m;
}

// One line per burst: time, direction, the bytes.
class Printer {
public:
    Printer(std::FILE* out, const TraceOptions& o) : out_(out), o_(o) {}
    void line(uint64_t timeUs, uint8_t direction, uint8_t flags, const std::string& bytes) {
        std::string when;
        if (o_.timestamps) {
            // The driver's steady clock, as wall-clock time.
            auto steadyNow = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
            auto wallNow = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
            int64_t wall = wallNow - (steadyNow - static_cast<int64_t>(timeUs));
            time_t s = static_cast<time_t>(wall / 1000000);
            tm t{};
            localtime_r(&s, &t);
            char buf[32];
            strftime(buf, sizeof buf, "%H:%M:%S", &t);
            when = fmt::format("{}.{:06d}", buf, static_cast<int>(wall % 1000000));
        } else {
            if (!started_) {
                start_ = timeUs;
                started_ = true;
            }
            when = fmt::format("{:>12.6f}", (static_cast<double>(timeUs) - static_cast<double>(start_)) / 1e6);
        }
        std::string hex, text;
        for (unsigned char c : bytes) {
            hex += fmt::format("{}{:02X}", hex.empty() ? "" : " ", c);
            text += std::isprint(c) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02X}", c);
        }
        std::string shown = o_.hex ? hex : o_.ascii ? text : hex + "  |" + text + "|";
        fmt::print(out_, "{} {} {:>4} {}{}\n", when, direction == kTraceSent ? "TX" : "RX", bytes.size(), shown,
                   Marks(flags));
        std::fflush(out_);
    }
    void missed(uint64_t bytes) {
        fmt::print(out_, "(missed {} bytes: the trace moved on before they were read)\n", bytes);
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    TraceOptions o_;
    bool started_ = false;
    uint64_t start_ = 0;
};

}  // namespace

std::function<int()> AddTrace(CLI::App* trace) {
    auto o = std::make_shared<TraceOptions>();
    trace->add_option("PORT", o->port, "port")->required();
    trace->add_option("-o,--output", o->output, "write the trace to FILE instead of stdout");
    auto* hex = trace->add_flag("--hex", o->hex, "the bytes in hex only");
    auto* ascii = trace->add_flag("--ascii", o->ascii, "the bytes as text only (others as \\xNN)");
    hex->excludes(ascii);
    trace->add_flag("--timestamps", o->timestamps, "wall-clock times (default: seconds since the first burst)");
    AddReadyFlag(trace, &o->ready);
    trace->footer(
        "\nBoth directions of the port as the driver moved them, whoever drives it (term, serve,\n"
        "tty or any program), one line per burst, line errors and breaks where they came.\n"
        "Ctrl-C ends it. Examples:\n  quillmar trace 0\n  quillmar trace 0 -o port0.log --timestamps");
    return [o] { return Trace(*o); };
}

int Trace(const TraceOptions& o) {
    Target t = AttachPort(o.port);
    Ring ring(t.port->device());
    if (!ring.ok()) Fail(fmt::format("{}: the driver keeps no trace for this port", o.port));
    std::FILE* out = stdout;
    if (!o.output.empty()) {
        std::string why;
        int fd = qm::OpenOutputFile(o.output, false, &why);
        if (fd < 0) Fail(why);
        if (!(out = fdopen(fd, "w"))) Fail(fmt::format("cannot write {}: {}", o.output, std::strerror(errno)));
    }
    CatchStopSignals({SIGINT, SIGTERM, SIGPIPE});
    Printer printer(out, o);
    qm::TraceReader reader(ring.block());  // from now on
    SayReady(o.ready);
    // A burst: consecutive records of one call (one time, one direction).
    std::string burst;
    uint64_t burstTime = 0;
    uint8_t burstDir = 0;
    bool open = false;
    auto flush = [&] {
        if (open) printer.line(burstTime, burstDir, 0, burst);
        open = false;
        burst.clear();
    };
    while (!g_stop) {
        qm::Port::Events e;
        bool published = t.port->events(&e);
        qm::TraceRecord r;
        uint64_t missed = 0;
        bool took = false;
        while (reader.next(&r, &missed)) {
            took = true;
            if (missed) {
                flush();
                printer.missed(missed);
            }
            std::string bytes(reinterpret_cast<const char*>(r.data), r.count);
            if (r.flags) {
                flush();
                printer.line(r.time, r.direction, r.flags, bytes);
                continue;
            }
            if (open && (r.time != burstTime || r.direction != burstDir)) flush();
            if (!open) {
                open = true;
                burstTime = r.time;
                burstDir = r.direction;
            }
            burst += bytes;
        }
        flush();
        // While bytes flow, a look every 20 ms (at most about 120 records
        // at 921600 bit/s both ways, of the ring's 2048) instead of a wake
        // for every drain and refill, which would cost the driver a system
        // call each; asleep until the driver reports bytes once it is quiet.
        if (took) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else if (published) t.port->waitEvents(e.sequence, 100);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::fflush(out) != 0 || std::ferror(out)) {
            if (errno == EPIPE) break;  // its reader left (| head): done
            Fail(fmt::format("cannot write the trace{}: {}", o.output.empty() ? "" : " to " + o.output,
                             std::strerror(errno)));
        }
        // A trace of a driver that stopped (or was started again) would
        // stay silent for good.
        if (!t.port->alive()) {
            Fail(fmt::format("{}: the driver has gone away (start trace again once it runs)", o.port));
        }
    }
    if (out != stdout && std::fclose(out) != 0) Fail(fmt::format("cannot write the trace to {}", o.output));
    return 0;
}

}  // namespace qmcli
