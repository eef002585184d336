// quillmar metrics: every port's counters, modem lines and settings in the
// Prometheus text format, on standard output, over HTTP for a scraper, or
// into a node exporter's text file.
#include <arpa/inet.h>
#include <fmt/core.h>
// A scraper's connect is taken at once, however many wait to be served.
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/output_file.h"
#include "net/peer.h"
#include "platform/names.h"
#include "tools/cli.h"
#include "tools/quillmar/counters.h"
#include "tools/quillmar/subcommands.h"
#include "tools/stop_signals.h"

namespace qmcli {

namespace {

// Fields are filled by the parser. listen and textfile exclude each other, and allow only matters
// together with listen.
struct MetricsOptions {
    std::string listen;    // [HOST:]PORT
    std::string textfile;  // PATH
    std::vector<std::string> allow;  // ADDRESS[/BITS] of scrapers beyond this machine
};

// A label value as the text format wants it.
std::string Label(const std::string& v) {
    // Backslash and double quote get a backslash in front, and a newline becomes a backslash
    // followed by n; for example, the characters a, quote, b come out as a, backslash, quote, b.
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

// Builds the whole exposition text from rows. Counter samples skip ports without counters, the
// modem gauge skips ports whose lines were not read, and the baud rate skips ports whose settings
// do not parse. Every port gets an info sample.
std::string MetricsText(const std::vector<Row>& rows) {
    std::string out;
    // family writes a metric's HELP and TYPE header once, immediately before all of its samples,
    // so each family's lines stay together.
    auto family = [&](const char* name, const char* type, const char* help) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    };
    // each appends one sample per counted port, and extra carries further labels starting with a
    // comma; for example, port 3 with extra ,kind="parity" and value 2 gives
    // quillmar_line_errors_total{port="3",kind="parity"} 2. Doubled braces are literal braces for
    // fmt.
    auto each = [&](const char* name, const std::string& extra, auto value) {
        for (const Row& r : rows) {
            if (!r.counted) continue;
            out += fmt::format("{}{{port=\"{}\"{}}} {}\n", name, r.info.number, extra, value(r));
        }
    };
    family("quillmar_receive_bytes_total", "counter", "Bytes the driver moved from the UART into the receive ring.");
    // The value is passed as a lambda so one loop in each serves every counter field.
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
    // holds and dropped come from the machine information rather than the driver's counters, yet
    // each still emits them only for counted ports.
    each("quillmar_line_holds_total", "", [](const Row& r) { return r.info.holds; });
    family("quillmar_far_end_dropped_bytes_total", "counter", "Bytes the port's far end dropped (a reader that lagged).");
    each("quillmar_far_end_dropped_bytes_total", "", [](const Row& r) { return r.info.dropped; });
    family("quillmar_modem_line", "gauge", "A modem line's level (1 on), as the port last read it.");
    for (const Row& r : rows) {
        if (!r.linesKnown) continue;
        // Each line becomes a 0 or 1 gauge by masking the status or control byte with that line's
        // bit.
        const std::pair<const char*, bool> lines[] = {
            {"cts", r.msr & kMsrCts}, {"dsr", r.msr & kMsrDsr}, {"ri", r.msr & kMsrRi},
            {"dcd", r.msr & kMsrDcd}, {"dtr", r.mcr & kMcrDtr}, {"rts", r.mcr & kMcrRts}};
        for (const auto& [name, on] : lines) {
            out += fmt::format("quillmar_modem_line{{port=\"{}\",line=\"{}\"}} {}\n", r.info.number, name, on ? 1 : 0);
        }
    }
    family("quillmar_port_baud_rate", "gauge", "The rate the port's UART is set to, in bit/s (baud).");
    for (const Row& r : rows) {
        std::string why;
        // The baud rate is parsed back out of the settings text; when the text does not parse, no
        // sample is written for that port.
        auto s = qm::ParseDescribedSettings(r.info.uart, &why);
        if (s) out += fmt::format("quillmar_port_baud_rate{{port=\"{}\"}} {}\n", r.info.number, s->baudRate);
    }
    family("quillmar_port_info", "gauge", "The port's device, line settings, transceiver and far end.");
    for (const Row& r : rows) {
        // The info gauge is always 1 and carries its strings as labels, each escaped through
        // Label. The interface label is empty when the lines could not be read.
        out += fmt::format("quillmar_port_info{{port=\"{}\",device=\"{}\",settings=\"{}\",interface=\"{}\",line=\"{}\"}} 1\n",
                           r.info.number, Label(r.info.device), Label(r.info.uart),
                           r.linesKnown ? Label(qm::DescribeInterfaceMode(r.mode)) : "", Label(r.info.line));
    }
    return out;
}

// sockaddr_storage for a numeric address and port as httplib gives them.
bool SocketAddress(const std::string& host, int port, sockaddr_storage* out) {
    *out = {};
    // Both pointers view the same zeroed storage; whichever parse succeeds fills in its family and
    // port, in network byte order.
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    // Only numeric text parses, with no name lookup, so a host name returns false.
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

// Decides from both ends of the connection whether the requester may scrape. An address that does
// not convert is refused, with a reason written to who.
bool ScraperLet(const httplib::Request& req, const peer::Policy& policy, const std::vector<peer::Network>& allowed,
                std::string* who) {
    sockaddr_storage mine, theirs;
    if (!SocketAddress(req.local_addr, req.local_port, &mine) || !SocketAddress(req.remote_addr, req.remote_port, &theirs)) {
        *who = "a scraper whose address cannot be read";
        return false;
    }
    return peer::LetAddresses(mine, theirs, policy, allowed, who);
}

int Metrics(const MetricsOptions& o) {
    // Outputs are chosen in this order: text file, then standard output when --listen is absent,
    // then HTTP.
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
    // The text is split at the last colon, so an IPv6 host keeps its inner colons; [::1]:9810
    // gives host ::1 after the brackets are stripped, and port 9810. With no colon, the whole text
    // is the port and the host stays 127.0.0.1.
    if (size_t colon = o.listen.rfind(':'); colon != std::string::npos) {
        host = o.listen.substr(0, colon);
        portText = o.listen.substr(colon + 1);
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    int port = 0;
    // Only digits, at most five, are accepted, and stoi runs only once those checks pass, so it
    // cannot overflow; 99999 passes the length check but fails the 65535 bound.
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
    // A bind beyond loopback is refused without --allow, because remote scrapers are admitted only
    // through the allow-list.
    if (!peer::LoopbackHost(host) && allowed.empty()) {
        Fail(fmt::format("--listen {}: listening beyond this machine lets in scrapers nobody can check: name "
                         "them with --allow ADDRESS[/BITS]",
                         o.listen));
    }
    // Fails before binding if no driver runs; the modem lines are not needed for this check.
    Gather({}, false);  // a driver must be there to start with
    // Scrapers are let in as serve lets clients in: a local one by the
    // user owning its socket and the namespace's policy, any other by the
    // allow-list.
    peer::Policy policy;
    {
        std::string why;
        // The local-peer policy is read from the namespace directory once, at start, and every
        // request uses that copy.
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
    // Requests whose bodies exceed 4096 bytes are refused; a scrape sends none.
    server.set_payload_max_length(4096);
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    // Runs before routing for every request, so a refused peer never reaches /metrics; Unhandled
    // lets routing go on to the handler.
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
    // Each scrape gathers afresh. A Failure, for example when no driver is running any more,
    // becomes a 503 carrying its message, and the server keeps running.
    server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
        try {
            res.set_content(MetricsText(Gather({}, true)), "text/plain; version=0.0.4; charset=utf-8");
        } catch (const Failure& f) {
            res.status = 503;
            res.set_content(f.message + "\n", "text/plain");
        }
    });
    // Binding apart from listening lets a busy port fail with a message before the address is
    // printed and before the stop thread starts.
    if (!server.bind_to_port(host.c_str(), port)) {
        Fail(fmt::format("cannot listen on {}:{}: {} (is the port in use?)", host, port, std::strerror(errno)));
    }
    fmt::print(stderr, "serving metrics on http://{}:{}/metrics\n", host, port);
    // listen_after_bind blocks this thread, so a second thread polls g_stop every 100 ms and stops
    // the server once a signal sets it.
    std::thread stopper([&server] {
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    });
    CatchStopSignals();
    server.listen_after_bind();
    // Set here as well, so that the polling thread ends when listening returns for any other
    // reason and join does not wait forever.
    g_stop = true;
    stopper.join();
    return 0;
}

}  // namespace

std::function<int()> AddMetrics(CLI::App* metrics) {
    // The options live in a shared object held by the returned runner, because the parser writes
    // into them after this function returns.
    auto o = std::make_shared<MetricsOptions>();
    metrics->add_option("--listen", o->listen, "serve them over HTTP at [HOST:]PORT/metrics (127.0.0.1 unless a host is given)");
    metrics->add_option("--textfile", o->textfile, "write them to PATH (atomically) for a node exporter's text-file collector");
    metrics->add_option("--allow", o->allow,
                        "ADDRESS[/BITS] of scrapers beyond this machine to let in (needed to listen beyond "
                        "localhost; local ones are let in as the namespace's --access policy says)");
    metrics->footer(
        "\nEvery port's counters, modem lines and settings in the Prometheus text format.\nExamples:\n"
        "  quillmar metrics\n  quillmar metrics --listen 9810 &   curl -s 127.0.0.1:9810/metrics\n"
        "  quillmar metrics --textfile /var/lib/prometheus/node-exporter/quillmar.prom");
    return [o] { return Metrics(*o); };
}

}  // namespace qmcli
