// quillmar stats: what the driver counted on each port, as a table or as
// JSON, once, every second, or since a baseline of the user's own.
#include <fcntl.h>
#include <fmt/core.h>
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

#include "common/output_file.h"
#include "platform/names.h"
#include "tools/cli.h"
#include "tools/quillmar/counters.h"
#include "tools/quillmar/subcommands.h"
#include "tools/stop_signals.h"

namespace qmcli {

namespace {

// Filled by CLI11 at parse time. In Stats, reset wins over every other flag. json only applies
// without watch, because watch always prints tables. sinceReset applies in both modes.
struct StatsOptions {
    std::vector<std::string> ports;
    bool json = false;
    bool watch = false;
    bool reset = false;
    bool sinceReset = false;
};

// A directory of this user's that nobody else can write in (made 0700 when
// `make` and it is missing); false, with a sentence in *why, otherwise.
bool PrivateDirectory(const std::string& dir, bool make, std::string* why) {
    // lstat, not stat: a symlink at dir is reported as a link, fails S_ISDIR below, and is
    // refused.
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        // mkdir is tried only when make is set and the path is missing; the second lstat fills st
        // for the new directory. why carries errno from whichever call failed.
        if (!make || errno != ENOENT || mkdir(dir.c_str(), 0700) != 0 || lstat(dir.c_str(), &st) != 0) {
            *why = fmt::format("cannot use {}: {}", dir, std::strerror(errno));
            return false;
        }
    }
    // Needs a directory owned by the effective user with no group or other write bit: 0755 passes,
    // 0775 is refused.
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
    // XDG_STATE_HOME counts only when absolute; an empty or relative value falls through to HOME.
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string base, why;
    if (state && *state && state[0] == '/') {
        base = state;
    } else if (home && *home && home[0] == '/') {
        struct stat st;
        if (stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
            Fail(fmt::format("HOME ({}) is not a directory: set HOME or XDG_STATE_HOME to keep a baseline", home));
        }
        // For example, HOME=/home/u gives /home/u/.local and /home/u/.local/state, each made 0700
        // if missing and checked. The final file is
        // /home/u/.local/state/quillmar/<namespace>.baseline.
        base = std::string(home) + "/.local";
        if (!PrivateDirectory(base, true, &why)) Fail(why);
        base += "/state";
        if (!PrivateDirectory(base, true, &why)) Fail(why);
    } else {
        Fail("neither XDG_STATE_HOME nor HOME is set: set one to keep a baseline");
    }
    struct stat st;
    // An XDG base is neither made nor owner-checked; it only has to be a directory. The quillmar
    // directory under it is checked like the others.
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(fmt::format("{} is not a directory", base));
    std::string dir = base + "/quillmar";
    if (!PrivateDirectory(dir, true, &why)) Fail(why);
    // One baseline file per namespace, holding every port's entry.
    return dir + "/" + g_namespace + ".baseline";
}

// The counts a baseline keeps of a port: the driver's and the machine's.
struct Base {
    Counters c;
    uint64_t holds = 0, dropped = 0;
};

// device -> counts, for the driver (pid) it was taken from.
std::map<std::string, Base> ReadBaseline(int pid) {
    // File layout: the driver's pid on the first line, then per device its 11 counters followed by
    // holds and dropped.
    std::map<std::string, Base> out;
    std::ifstream in(BaselinePath());
    int taken = 0;
    // A missing file or a different pid gives an empty map, so a restarted driver's counts are
    // never compared with the old driver's. DriverPid gives 0 when no driver is published, and a
    // baseline taken then matches another pid-0 read.
    if (!(in >> taken) || taken != pid) return out;  // another driver's: counts started again
    std::string line;
    // Discards the rest of the pid line so the loop starts at the first device.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device;
        Base b;
        Counters& c = b.c;
        if (!(fields >> device >> c.rxBytes >> c.txBytes >> c.overruns >> c.parityErrors >> c.framingErrors >>
              c.breaks >> c.ringOverflows >> c.ctsChanges >> c.dsrChanges >> c.riTrailing >> c.dcdChanges)) {
            // Lines with fewer than the 11 counters, or non-numbers in them, are skipped.
            continue;
        }
        // When these fields fail, holds and dropped stay 0.
        fields >> b.holds >> b.dropped;  // absent from a baseline an older quillmar took
        // A device listed twice keeps its last line.
        out[device] = b;
    }
    return out;
}

void WriteBaseline(int pid, const std::vector<Row>& rows) {
    // Merging into the existing baseline keeps entries for ports not named this time. A port
    // reported as uncounted keeps its old entry. A different pid discards all old entries.
    std::map<std::string, Base> all = ReadBaseline(pid);
    for (const Row& r : rows) {
        if (r.counted) all[r.info.device] = {r.c, r.info.holds, r.info.dropped};
    }
    std::string path = BaselinePath();
    std::ostringstream out;
    out << pid << "\n";
    for (const auto& [device, b] : all) {
        const Counters& c = b.c;
        out << device << ' ' << c.rxBytes << ' ' << c.txBytes << ' ' << c.overruns << ' ' << c.parityErrors << ' '
            << c.framingErrors << ' ' << c.breaks << ' ' << c.ringOverflows << ' ' << c.ctsChanges << ' '
            << c.dsrChanges << ' ' << c.riTrailing << ' ' << c.dcdChanges << ' ' << b.holds << ' ' << b.dropped
            << "\n";
    }
    std::string why;
    if (!qm::ReplaceFile(path, out.str(), 0600, &why)) Fail(why);
}

// The pid of the first published machine entry, 0 if none.
int DriverPid() {
    auto infos = qm::ReadMachineInfo(g_namespace);
    return infos.empty() ? 0 : infos.front().pid;
}

// With before set, RX and TX become rates: the counter difference from the row at the same index
// in before, divided by seconds. For example, 115200 more bytes over 1.0 s shows 115200. The other
// columns stay totals.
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
        if (before && i < before->size() && seconds > 0) {
            Counters d = r.c.since((*before)[i].c);
            // {:.0f} rounds to whole bytes per second.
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
        if (ch < 0x20) {
            out += fmt::format("\\u{:04x}", ch);
            continue;
        }
        out += static_cast<char>(ch);
    }
    return out;
}

// Uncounted rows are still emitted, with "counted": false. A comma goes before every object but
// the first, and no rows gives "[\n]\n".
std::string Json(const std::vector<Row>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const Counters& c = r.c;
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

int Stats(const StatsOptions& o) {
    std::vector<Row> rows = Gather(o.ports, false);
    int pid = DriverPid();
    // A reset only records the baseline and prints no counts.
    if (o.reset) {
        WriteBaseline(pid, rows);
        fmt::print("baseline taken for {} port{}\n", rows.size(), rows.size() == 1 ? "" : "s");
        return 0;
    }
    // Subtracts each device's baseline. holds and dropped clamp at zero, so holds 3 against a
    // baseline of 5 shows 0. Devices without an entry keep their raw counts.
    auto fromBaseline = [&](std::vector<Row>& rs) {
        auto base = ReadBaseline(pid);
        for (Row& r : rs) {
            auto it = base.find(r.info.device);
            if (it == base.end()) continue;
            r.c = r.c.since(it->second.c);
            r.info.holds -= std::min(r.info.holds, it->second.holds);
            r.info.dropped -= std::min(r.info.dropped, it->second.dropped);
        }
    };
    if (o.sinceReset) fromBaseline(rows);
    if (!o.watch) {
        fmt::print("{}", o.json ? Json(rows) : Table(rows, nullptr, 0));
        return 0;
    }
    // In watch, rows always holds the previous sample. The first table appears only after the
    // first second, as a rate against the sample taken at start.
    CatchStopSignals();
    bool tty = isatty(STDOUT_FILENO);
    auto last = std::chrono::steady_clock::now();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // A stop during the sleep ends the loop without printing one more table.
        if (g_stop) break;
        std::vector<Row> now = Gather(o.ports, false);
        if (o.sinceReset) fromBaseline(now);
        auto t = std::chrono::steady_clock::now();
        // The measured interval, not a fixed 1 s, divides the byte difference, so a late wake of
        // 1.02 s still gives true rates.
        double seconds = std::chrono::duration<double>(t - last).count();
        last = t;
        // On a terminal, ESC[H ESC[J homes the cursor and clears the screen so the table redraws
        // in place; otherwise tables are separated by a blank line.
        fmt::print("{}{}", tty ? "\x1b[H\x1b[J" : "\n", Table(now, &rows, seconds));
        std::fflush(stdout);
        rows = std::move(now);
    }
    return 0;
}

}  // namespace

std::function<int()> AddStats(CLI::App* stats) {
    // Shared so the options outlive this function: CLI11 writes into them when parsing, and the
    // returned lambda reads them afterwards.
    auto o = std::make_shared<StatsOptions>();
    stats->add_option("PORT", o->ports, "ports (default: every port)");
    stats->add_flag("--json", o->json, "one JSON array");
    stats->add_flag("--watch", o->watch, "a table every second, with bytes per second (Ctrl-C ends it)");
    stats->add_flag("--reset", o->reset, "take the counts now as your baseline (the driver's counts stay)");
    stats->add_flag("--since-reset", o->sinceReset, "counts since your last --reset");
    stats->footer("\nExamples:\n  quillmar stats\n  quillmar stats 0 1 --json\n  quillmar stats --reset; "
                  "sleep 60; quillmar stats --since-reset");
    return [o] { return Stats(*o); };
}

}  // namespace qmcli
