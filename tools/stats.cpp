/*
 * Reports the driver's per-port counters as a table, as JSON or in the Prometheus text format, and
 * can keep a per-user baseline so later counts are shown relative to it. Gather is the single path
 * to the data: it reads the namespace's machine info, attaches to each port, and builds Rows that
 * every formatter consumes. Stats and Metrics are the two entry points; the Add*Options functions
 * bind their flags. The baseline file ties its counts to the driver pid that produced them, so
 * counts from a restarted driver are never subtracted from an old baseline. The --watch loop and
 * the HTTP server both stop when a signal sets g_stop.
 */
#include "tools/stats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
// A scraper's connect is taken at once, however many wait to be served.
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/output_file.h"
#include "net/peer.h"
#include "platform/names.h"
#include "tools/cli.h"

namespace qmcli {

namespace {

using Counters = qm::Port::Counters;

// Set by OnStop on SIGINT or SIGTERM; the watch loop and the metrics stopper thread poll it, since
// the handler does nothing but store the flag.
std::atomic<bool> g_stop{false};
void OnStop(int) { g_stop = true; }

// One port as the driver and the machine counted it.
struct Row {
    qm::PortInfo info;
    bool counted = false;  // the driver publishes counters for it
    Counters c;
    // True only when all three of the modem status, modem control and interface mode reads
    // succeeded, so msr, mcr and mode are meaningful only then.
    bool linesKnown = false;
    uint8_t msr = 0, mcr = 0, mode = 0;
};

// Builds one Row per driver port, across every machine entry, limited to `wanted` when it is
// non-empty. Fails if the namespace can't be entered, no driver is running, or any wanted name
// matches no port. A port that can't be attached still gets a row with counted false. `withLines`
// adds the modem-line reads, which the metrics use and the tables don't.
std::vector<Row> Gather(const std::vector<std::string>& wanted, bool withLines) {
    std::string denied;
    if (!qm::CanEnterNamespace(g_namespace, &denied)) Fail(denied);
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (infos.empty()) Fail(fmt::format("no driver is running in namespace '{}' (start quillmard)", g_namespace));
    std::vector<Row> rows;
    std::vector<std::string> devices;
    // Names are turned into device paths once, so devices[i] stays aligned with wanted[i] for the
    // check at the end.
    for (const std::string& w : wanted) devices.push_back(qm::Port::DevicePath(w));
    for (const auto& m : infos) {
        for (const auto& p : m.ports) {
            if (!devices.empty() && std::find(devices.begin(), devices.end(), p.device) == devices.end()) continue;
            Row r;
            r.info = p;
            qm::Status st;
            std::string why;
            // A failed attach is not fatal here; the row is kept and shown as having no counters.
            if (auto port = qm::Port::Attach(p.device, g_namespace, &st, &why)) {
                r.counted = port->counters(&r.c);
                // The lines need the port opened once (by anyone).
                if (withLines) {
                    r.linesKnown = port->modemStatus(&r.msr) == qm::Status::Ok &&
                                   port->modemControl(&r.mcr) == qm::Status::Ok &&
                                   port->interfaceMode(&r.mode) == qm::Status::Ok;
                }
            }
            rows.push_back(r);
        }
    }
    // Each requested port must have produced a row; e.g. asking for 0 and 7 on a machine with
    // ports 0 to 3 fails on 7 even though 0 was found.
    for (size_t i = 0; i < wanted.size(); ++i) {
        bool found = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.info.device == devices[i]; });
        if (!found) Fail(fmt::format("{}: no such port (quillmar list shows the ports)", wanted[i]));
    }
    return rows;
}

// A directory of this user's that nobody else can write in (made 0700 when
// `make` and it is missing); false, with a sentence in *why, otherwise.
bool PrivateDirectory(const std::string& dir, bool make, std::string* why) {
    struct stat st;
    // lstat rather than stat, so a symlink at `dir` is never followed and fails the directory test
    // below.
    if (lstat(dir.c_str(), &st) != 0) {
        // Only a missing directory (ENOENT) is created; the message reports errno from whichever
        // of lstat, mkdir or the second lstat failed.
        if (!make || errno != ENOENT || mkdir(dir.c_str(), 0700) != 0 || lstat(dir.c_str(), &st) != 0) {
            *why = fmt::format("cannot use {}: {}", dir, std::strerror(errno));
            return false;
        }
    }
    // The directory must be a real directory owned by the effective user with no group or other
    // write bit, e.g. 0700 or 0755 pass and 0775 fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
        *why = fmt::format("{} is not a directory only you can write in: not used for the baseline", dir);
        return false;
    }
    return true;
}

// Where `stats --reset` keeps this user's baseline for the namespace:
// $XDG_STATE_HOME/quillmar, or $HOME/.local/state/quillmar. Only the
// directories under them are made (0700), each checked for its owner and
// mode; a missing HOME is refused, never made.
std::string BaselinePath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string base, why;
    // XDG_STATE_HOME counts only when absolute; an empty or relative value falls through to HOME.
    if (state && *state && state[0] == '/') {
        base = state;
    } else if (home && *home && home[0] == '/') {
        struct stat st;
        // stat follows symlinks here, so a HOME that is a symlink to a directory is accepted; only
        // the directories made beneath it are checked for privacy.
        if (stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
            Fail(fmt::format("HOME ({}) is not a directory: set HOME or XDG_STATE_HOME to keep a baseline", home));
        }
        // With HOME=/home/u this checks /home/u/.local, then /home/u/.local/state, creating each
        // if missing.
        base = std::string(home) + "/.local";
        if (!PrivateDirectory(base, true, &why)) Fail(why);
        base += "/state";
        if (!PrivateDirectory(base, true, &why)) Fail(why);
    } else {
        Fail("neither XDG_STATE_HOME nor HOME is set: set one to keep a baseline");
    }
    struct stat st;
    // An XDG_STATE_HOME base is not made or privacy-checked, only required to exist as a
    // directory.
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(fmt::format("{} is not a directory", base));
    std::string dir = base + "/quillmar";
    if (!PrivateDirectory(dir, true, &why)) Fail(why);
    // E.g. /home/u/.local/state/quillmar/lab.baseline for namespace "lab": one file per namespace,
    // under a quillmar directory checked by PrivateDirectory.
    return dir + "/" + g_namespace + ".baseline";
}

// The counts a baseline keeps of a port: the driver's and the machine's.
struct Base {
    Counters c;
    uint64_t holds = 0, dropped = 0;
};

// device -> counts, for the driver (pid) it was taken from.
std::map<std::string, Base> ReadBaseline(int pid) {
    // The file is a pid on its first line, then one line per device: the eleven Counters fields
    // followed by holds and dropped.
    std::map<std::string, Base> out;
    std::ifstream in(BaselinePath());
    int taken = 0;
    // A missing file, an unreadable first line or a different pid all yield an empty map, so
    // nothing is subtracted.
    if (!(in >> taken) || taken != pid) return out;  // another driver's: counts started again
    std::string line;
    // Consumes the remainder of the pid line, so the loop starts at the first device line.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device;
        Base b;
        Counters& c = b.c;
        // A line with fewer than the eleven counter fields is skipped whole rather than half read.
        if (!(fields >> device >> c.rxBytes >> c.txBytes >> c.overruns >> c.parityErrors >> c.framingErrors >>
              c.breaks >> c.ringOverflows >> c.ctsChanges >> c.dsrChanges >> c.riTrailing >> c.dcdChanges)) {
            continue;
        }
        fields >> b.holds >> b.dropped;  // absent from a baseline an older quillmar took
        out[device] = b;
    }
    return out;
}

// Merges the current counts into any baseline already taken for the same pid, so a reset of port 1
// keeps port 0's earlier baseline. Rows without counters are left out.
void WriteBaseline(int pid, const std::vector<Row>& rows) {
    std::map<std::string, Base> all = ReadBaseline(pid);
    for (const Row& r : rows) {
        if (r.counted) all[r.info.device] = {r.c, r.info.holds, r.info.dropped};
    }
    std::string path = BaselinePath();
    std::ostringstream out;
    // The pid line written here is what ReadBaseline compares against.
    out << pid << "\n";
    for (const auto& [device, b] : all) {
        const Counters& c = b.c;
        out << device << ' ' << c.rxBytes << ' ' << c.txBytes << ' ' << c.overruns << ' ' << c.parityErrors << ' '
            << c.framingErrors << ' ' << c.breaks << ' ' << c.ringOverflows << ' ' << c.ctsChanges << ' '
            << c.dsrChanges << ' ' << c.riTrailing << ' ' << c.dcdChanges << ' ' << b.holds << ' ' << b.dropped
            << "\n";
    }
    std::string why;
    // Written through ReplaceFile with mode 0600, so the baseline is readable only by its owner.
    if (!qm::ReplaceFile(path, out.str(), 0600, &why)) Fail(why);
}

// The pid of the first machine entry, or 0 when no driver is running.
int DriverPid() {
    auto infos = qm::ReadMachineInfo(g_namespace);
    return infos.empty() ? 0 : infos.front().pid;
}

// Formats rows as a fixed-width table. With `before`, the RX and TX columns become rates:
// before[i] is paired with rows[i] by position, so both must come from Gather with the same port
// list. E.g. rxBytes going from 1000 to 4000 over 1.5 s shows 2000. The other columns always show
// totals.
std::string Table(const std::vector<Row>& rows, const std::vector<Row>* before, double seconds) {
    std::string out = fmt::format("{:>4} {:>12} {:>12} {:>8} {:>7} {:>8} {:>6} {:>9} {:>5} {:>5} {:>5} {:>5} {:>6} {:>8}\n",
                                  "PORT", before ? "RX/s" : "RX_BYTES", before ? "TX/s" : "TX_BYTES", "OVERRUN",
                                  "PARITY", "FRAMING", "BREAK", "RING_LOST", "CTS", "DSR", "RI", "DCD", "HOLDS",
                                  "DROPPED");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (!r.counted) {
            out += fmt::format("{:>4} (the driver publishes no counters for this port)\n", r.info.number);
            continue;
        }
        std::string rx = std::to_string(r.c.rxBytes), tx = std::to_string(r.c.txBytes);
        // Falls back to totals when the earlier snapshot is shorter or no time has passed, which
        // avoids dividing by zero.
        if (before && i < before->size() && seconds > 0) {
            Counters d = r.c.since((*before)[i].c);
            rx = fmt::format("{:.0f}", d.rxBytes / seconds);
            tx = fmt::format("{:.0f}", d.txBytes / seconds);
        }
        out += fmt::format("{:>4} {:>12} {:>12} {:>8} {:>7} {:>8} {:>6} {:>9} {:>5} {:>5} {:>5} {:>5} {:>6} {:>8}\n",
                           r.info.number, rx, tx, r.c.overruns, r.c.parityErrors, r.c.framingErrors, r.c.breaks,
                           r.c.ringOverflows, r.c.ctsChanges, r.c.dsrChanges, r.c.riTrailing, r.c.dcdChanges,
                           r.info.holds, r.info.dropped);
    }
    return out;
}

std::string JsonString(const std::string& v) {
    std::string out;
    for (unsigned char ch : v) {
        if (ch == '\\' || ch == '"') out += '\\';
        // Bytes of 0x80 and up pass through unchanged, so UTF-8 text stays as it is.
        if (ch < 0x20) {
            out += fmt::format("\\u{:04x}", ch);
            continue;
        }
        out += static_cast<char>(ch);
    }
    return out;
}

// One object per row, including rows whose counted is false; consumers should ignore the counter
// fields of those. An empty list gives "[\n]\n".
std::string Json(const std::vector<Row>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const Counters& c = r.c;
        // The leading comma goes before every object but the first, keeping the array valid
        // without a trailing comma.
        out += fmt::format(
            "{}\n  {{\"port\": {}, \"device\": \"{}\", \"counted\": {}, \"rx_bytes\": {}, \"tx_bytes\": {}, "
            "\"overrun\": {}, \"parity\": {}, \"framing\": {}, \"break\": {}, \"ring_overflow_bytes\": {}, "
            "\"cts_changes\": {}, \"dsr_changes\": {}, \"ri_changes\": {}, \"dcd_changes\": {}, \"line_holds\": {}, "
            "\"far_end_dropped\": {}}}",
            i ? "," : "", r.info.number, JsonString(r.info.device), r.counted ? "true" : "false", c.rxBytes,
            c.txBytes, c.overruns, c.parityErrors, c.framingErrors, c.breaks, c.ringOverflows, c.ctsChanges,
            c.dsrChanges, c.riTrailing, c.dcdChanges, r.info.holds, r.info.dropped);
    }
    return out + "\n]\n";
}

// A label value as the text format wants it.
std::string Label(const std::string& v) {
    // Escapes backslash, quote and newline as Prometheus label values require; other characters
    // are copied as they are.
    std::string out;
    for (char ch : v) {
        if (ch == '\\' || ch == '"') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out;
}

// Produces every metric family in order: the counters, then the modem-line, baud-rate and info
// gauges. Counter samples come only from rows with counted set, and line gauges only from rows
// with linesKnown. The info gauge has one sample per row regardless.
std::string MetricsText(const std::vector<Row>& rows) {
    std::string out;
    // Writes a family's HELP and TYPE header once, before its samples.
    auto family = [&](const char* name, const char* type, const char* help) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    };
    // Emits one sample of `name` per counted row; `extra` is a preformatted label suffix such as
    // ,kind="parity" appended after the port label.
    auto each = [&](const char* name, const std::string& extra, auto value) {
        for (const Row& r : rows) {
            if (!r.counted) continue;
            out += fmt::format("{}{{port=\"{}\"{}}} {}\n", name, r.info.number, extra, value(r));
        }
    };
    family("quillmar_receive_bytes_total", "counter", "Bytes the driver moved from the UART into the receive ring.");
    each("quillmar_receive_bytes_total", "", [](const Row& r) { return r.c.rxBytes; });
    family("quillmar_transmit_bytes_total", "counter", "Bytes the driver wrote to the UART.");
    each("quillmar_transmit_bytes_total", "", [](const Row& r) { return r.c.txBytes; });
    family("quillmar_line_errors_total", "counter",
           "Characters received with a line error, by kind (an overrun once per time the UART reported it).");
    each("quillmar_line_errors_total", ",kind=\"overrun\"", [](const Row& r) { return r.c.overruns; });
    each("quillmar_line_errors_total", ",kind=\"parity\"", [](const Row& r) { return r.c.parityErrors; });
    each("quillmar_line_errors_total", ",kind=\"framing\"", [](const Row& r) { return r.c.framingErrors; });
    each("quillmar_line_errors_total", ",kind=\"break\"", [](const Row& r) { return r.c.breaks; });
    family("quillmar_ring_overflow_bytes_total", "counter", "Received bytes lost to a full receive ring.");
    each("quillmar_ring_overflow_bytes_total", "", [](const Row& r) { return r.c.ringOverflows; });
    family("quillmar_modem_transitions_total", "counter", "Changes of each modem input (RI: on to off).");
    each("quillmar_modem_transitions_total", ",line=\"cts\"", [](const Row& r) { return r.c.ctsChanges; });
    each("quillmar_modem_transitions_total", ",line=\"dsr\"", [](const Row& r) { return r.c.dsrChanges; });
    each("quillmar_modem_transitions_total", ",line=\"ri\"", [](const Row& r) { return r.c.riTrailing; });
    each("quillmar_modem_transitions_total", ",line=\"dcd\"", [](const Row& r) { return r.c.dcdChanges; });
    family("quillmar_line_holds_total", "counter", "Times the simulated line into the port held for its service.");
    each("quillmar_line_holds_total", "", [](const Row& r) { return r.info.holds; });
    family("quillmar_far_end_dropped_bytes_total", "counter", "Bytes the port's far end dropped (a reader that lagged).");
    each("quillmar_far_end_dropped_bytes_total", "", [](const Row& r) { return r.info.dropped; });
    family("quillmar_modem_line", "gauge", "A modem line's level (1 on), as the port last read it.");
    // Each port with known lines gives six samples: four inputs from the status byte and DTR and
    // RTS from the control byte, each 1 or 0.
    for (const Row& r : rows) {
        if (!r.linesKnown) continue;
        const std::pair<const char*, bool> lines[] = {
            {"cts", r.msr & qm::kMsrCts}, {"dsr", r.msr & qm::kMsrDsr}, {"ri", r.msr & qm::kMsrRi},
            {"dcd", r.msr & qm::kMsrDcd}, {"dtr", r.mcr & qm::kMcrDtr}, {"rts", r.mcr & qm::kMcrRts}};
        for (const auto& [name, on] : lines) {
            out += fmt::format("quillmar_modem_line{{port=\"{}\",line=\"{}\"}} {}\n", r.info.number, name, on ? 1 : 0);
        }
    }
    family("quillmar_port_baud_rate", "gauge", "The rate the port's UART is set to, in bit/s (baud).");
    // A port whose uart description fails to parse simply has no baud-rate sample.
    for (const Row& r : rows) {
        std::string why;
        auto s = qm::ParseDescribedSettings(r.info.uart, &why);
        if (s) out += fmt::format("quillmar_port_baud_rate{{port=\"{}\"}} {}\n", r.info.number, s->baudRate);
    }
    family("quillmar_port_info", "gauge", "The port's device, line settings, transceiver and far end.");
    // Info gauges always have the value 1 and carry their facts as labels; interface is empty when
    // the lines couldn't be read.
    for (const Row& r : rows) {
        out += fmt::format("quillmar_port_info{{port=\"{}\",device=\"{}\",settings=\"{}\",interface=\"{}\",line=\"{}\"}} 1\n",
                           r.info.number, Label(r.info.device), Label(r.info.uart),
                           r.linesKnown ? Label(qm::DescribeInterfaceMode(r.mode)) : "", Label(r.info.line));
    }
    return out;
}

}  // namespace

// Three indented lines of counts for one device, or an empty string when the port can't be
// attached or publishes no counters, so a caller can append the result unconditionally.
std::string CounterLines(const std::string& device) {
    qm::Status st;
    std::string why;
    auto port = qm::Port::Attach(device, g_namespace, &st, &why);
    Counters c;
    if (!port || !port->counters(&c)) return "";
    return fmt::format(
        "  counted: received {} bytes, sent {} bytes, lost to a full ring {}\n"
        "  characters with errors: overrun {}, parity {}, framing {}, break {}\n"
        "  input changes: CTS {}, DSR {}, RI {}, DCD {}\n",
        c.rxBytes, c.txBytes, c.ringOverflows, c.overruns, c.parityErrors, c.framingErrors, c.breaks, c.ctsChanges,
        c.dsrChanges, c.riTrailing, c.dcdChanges);
}

// Sums the error kinds and ring overflows but not the modem-input changes; returns -1, never a
// real count, when counters are unavailable.
long long ErrorCount(const std::string& device) {
    qm::Status st;
    std::string why;
    auto port = qm::Port::Attach(device, g_namespace, &st, &why);
    Counters c;
    if (!port || !port->counters(&c)) return -1;
    return static_cast<long long>(c.overruns + c.parityErrors + c.framingErrors + c.breaks + c.ringOverflows);
}

void AddStatsOptions(CLI::App* stats, StatsOptions* o) {
    stats->add_option("PORT", o->ports, "ports (default: every port)");
    stats->add_flag("--json", o->json, "one JSON array");
    stats->add_flag("--watch", o->watch, "a table every second, with bytes per second (Ctrl-C ends it)");
    stats->add_flag("--reset", o->reset, "take the counts now as your baseline (the driver's counts stay)");
    stats->add_flag("--since-reset", o->sinceReset, "counts since your last --reset");
    stats->footer("\nExamples:\n  quillmar stats\n  quillmar stats 0 1 --json\n  quillmar stats --reset; "
                  "sleep 60; quillmar stats --since-reset");
}

// Takes one snapshot, then either records it as the baseline, prints it once, or starts the watch
// loop. Under --since-reset every snapshot, including the watch loop's, is reduced by the
// baseline.
int Stats(const StatsOptions& o) {
    std::vector<Row> rows = Gather(o.ports, false);
    // The baseline is keyed by this pid, so after a driver restart --since-reset shows the new
    // driver's counts in full.
    int pid = DriverPid();
    if (o.reset) {
        WriteBaseline(pid, rows);
        fmt::print("baseline taken for {} port{}\n", rows.size(), rows.size() == 1 ? "" : "s");
        return 0;
    }
    // Subtracts the stored baseline per device; devices without a baseline entry keep their full
    // counts.
    auto fromBaseline = [&](std::vector<Row>& rs) {
        auto base = ReadBaseline(pid);
        for (Row& r : rs) {
            auto it = base.find(r.info.device);
            if (it == base.end()) continue;
            r.c = r.c.since(it->second.c);
            // holds and dropped are reduced only as far as zero, e.g. holds 3 against a baseline
            // of 5 gives 0 instead of wrapping around the unsigned type.
            r.info.holds -= std::min(r.info.holds, it->second.holds);
            r.info.dropped -= std::min(r.info.dropped, it->second.dropped);
        }
    };
    if (o.sinceReset) fromBaseline(rows);
    if (!o.watch) {
        fmt::print("{}", o.json ? Json(rows) : Table(rows, nullptr, 0));
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
    // On a terminal each table redraws in place with the ANSI cursor-home and clear-to-end
    // sequences; otherwise tables are separated by a blank line.
    bool tty = isatty(STDOUT_FILENO);
    auto last = std::chrono::steady_clock::now();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (g_stop) break;
        // A Gather failure here (such as the driver going away) ends the command through Fail, not
        // just the current table.
        std::vector<Row> now = Gather(o.ports, false);
        if (o.sinceReset) fromBaseline(now);
        auto t = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(t - last).count();
        last = t;
        // The first table's rates are measured against the snapshot taken before the loop; time
        // comes from the steady clock, so wall-clock changes don't distort it.
        fmt::print("{}{}", tty ? "\x1b[H\x1b[J" : "\n", Table(now, &rows, seconds));
        std::fflush(stdout);
        // The new snapshot becomes the next table's baseline for rates.
        rows = std::move(now);
    }
    return 0;
}

void AddMetricsOptions(CLI::App* metrics, MetricsOptions* o) {
    metrics->add_option("--listen", o->listen, "serve them over HTTP at [HOST:]PORT/metrics (127.0.0.1 unless a host is given)");
    metrics->add_option("--textfile", o->textfile, "write them to PATH (atomically) for a node exporter's text-file collector");
    metrics->add_option("--allow", o->allow,
                        "ADDRESS[/BITS] of scrapers beyond this machine to let in (needed to listen beyond "
                        "localhost; local ones are let in as the namespace's --access policy says)");
    metrics->footer(
        "\nEvery port's counters, modem lines and settings in the Prometheus text format.\nExamples:\n"
        "  quillmar metrics\n  quillmar metrics --listen 9810 &   curl -s 127.0.0.1:9810/metrics\n"
        "  quillmar metrics --textfile /var/lib/prometheus/node-exporter/quillmar.prom");
}

// sockaddr_storage for a numeric address and port as httplib gives them.
bool SocketAddress(const std::string& host, int port, sockaddr_storage* out) {
    *out = {};
    // Both views alias the same zeroed storage; only the one whose family is set below is
    // meaningful.
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    return false;
}

// Turns httplib's textual local and remote addresses into socket addresses and lets
// peer::LetAddresses decide, with `who` describing the peer for the log. If either address can't
// be parsed, the scraper is refused.
bool ScraperLet(const httplib::Request& req, const peer::Policy& policy, const std::vector<peer::Network>& allowed,
                std::string* who) {
    sockaddr_storage mine, theirs;
    if (!SocketAddress(req.local_addr, req.local_port, &mine) || !SocketAddress(req.remote_addr, req.remote_port, &theirs)) {
        *who = "a scraper whose address cannot be read";
        return false;
    }
    return peer::LetAddresses(mine, theirs, policy, allowed, who);
}

// Three modes: write a text file, print once to stdout, or serve over HTTP. Each scrape gathers
// afresh with modem lines included, so every response is current.
int Metrics(const MetricsOptions& o) {
    // --listen and --textfile are exclusive; with neither, the metrics are printed once.
    if (!o.listen.empty() && !o.textfile.empty()) Fail("give --listen or --textfile, not both");
    if (!o.textfile.empty()) {
        std::string text = MetricsText(Gather({}, true)), why;
        // Read by the node exporter's user: readable by all, as such files are.
        if (!qm::ReplaceFile(o.textfile, text, 0644, &why)) Fail(why);
        return 0;
    }
    if (o.listen.empty()) {
        fmt::print("{}", MetricsText(Gather({}, true)));
        return 0;
    }
    std::string host = "127.0.0.1", portText = o.listen;
    // rfind splits at the last colon, so "[::1]:9810" gives host "[::1]" and port "9810", and
    // "9810" alone keeps host 127.0.0.1.
    if (size_t colon = o.listen.rfind(':'); colon != std::string::npos) {
        host = o.listen.substr(0, colon);
        portText = o.listen.substr(colon + 1);
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    int port = 0;
    // The length check before stoi keeps it from throwing on a huge number; e.g. "99999" passes
    // the digit test and is then refused as above 65535.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoi(portText)) < 1 || port > 65535) {
        Fail(fmt::format("--listen {}: give [HOST:]PORT with PORT 1 to 65535", o.listen));
    }
    std::vector<peer::Network> allowed;
    for (const std::string& a : o.allow) {
        peer::Network n;
        std::string why;
        if (!peer::ParseNetwork(a, &n, &why)) Fail("--allow " + why);
        allowed.push_back(n);
    }
    // A non-loopback host needs at least one --allow network before anything is bound.
    if (!peer::LoopbackHost(host) && allowed.empty()) {
        Fail(fmt::format("--listen {}: listening beyond this machine lets in scrapers nobody can check: name "
                         "them with --allow ADDRESS[/BITS]",
                         o.listen));
    }
    // Called only for its checks: it fails now, before binding, if no driver is running.
    Gather({}, false);  // a driver must be there to start with
    // Scrapers are let in as serve lets clients in: a local one by the
    // user owning its socket and the namespace's policy, any other by the
    // allow-list.
    peer::Policy policy;
    {
        std::string why;
        if (!peer::PolicyOfDirectory(names::NamespaceDirectory(g_namespace), &policy, &why)) Fail(why);
    }
    httplib::Server server;
    // What a scraper may cost: its request within half a second (a
    // scraper sends it at once), one request per connection, and enough
    // workers that slow or idle connections leave the rest served: 900
    // idle ones cost a scrape about 2 s.
    server.set_read_timeout(0, 500000);
    server.set_write_timeout(2, 0);
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(4096);
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    // Runs before routing for every request, so a refused scraper gets 403 and a stderr line
    // before any port data is gathered.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (ScraperLet(req, policy, allowed, &who)) return httplib::Server::HandlerResponse::Unhandled;
        fmt::print(stderr, "metrics: refused {} ({})\n", req.remote_addr, who);
        res.status = 403;
        res.set_content("permission denied: these metrics are not served to you\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT,
    // which would let a second server share a port that is in use.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A Failure during a scrape, such as the driver being gone, becomes a 503 with its message, so
    // one failed scrape doesn't stop the server.
    server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
        try {
            res.set_content(MetricsText(Gather({}, true)), "text/plain; version=0.0.4; charset=utf-8");
        } catch (const Failure& f) {
            res.status = 503;
            res.set_content(f.message + "\n", "text/plain");
        }
    });
    // Binding happens before the stopper thread and the signal handlers exist, so a bind failure
    // exits through Fail with nothing to stop.
    if (!server.bind_to_port(host.c_str(), port)) {
        Fail(fmt::format("cannot listen on {}:{}: {} (is the port in use?)", host, port, std::strerror(errno)));
    }
    fmt::print(stderr, "serving metrics on http://{}:{}/metrics\n", host, port);
    // server.stop is called from this thread because the signal handler only sets g_stop; the
    // server is stopped within about 100 ms of the flag being set.
    std::thread stopper([&server] {
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    });
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
    // Blocks until stopped; setting g_stop afterwards lets the stopper thread exit even when
    // listening ended for another reason, so the join never hangs.
    server.listen_after_bind();
    g_stop = true;
    stopper.join();
    return 0;
}

}  // namespace qmcli
