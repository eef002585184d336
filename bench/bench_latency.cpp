// Request and reply at the speed of the wire: a client writes N bytes to a
// port on a loopback plug and reads them back, through the client library,
// against a quillmard it starts in a namespace of its own. Printed per rate
// and size: the wire's floor (N characters plus the receive FIFO's
// four-character time-out), and p50/p99 of the round trip over the floor.
// With --busy, six other ports stream full duplex at 921600 meanwhile.
//
//   bench_latency [--quillmard PATH] [--rounds N] [--busy] [--rate R] [--bytes N]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<qm::Port> Attach(const std::string& ns, int port) {
    qm::Status status;
    std::string why;
    for (int i = 0; i < 500; ++i) {
        auto p = qm::Port::Attach(std::to_string(port), ns, &status, &why);
        if (p) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fprintf(stderr, "bench_latency: port %d: %s\n", port, why.c_str());
    exit(1);
}

bool Configure(qm::Port& p, const std::string& text) {
    std::string why;
    auto s = qm::ParseLineSettings(text, &why);
    bool accepted = false;
    return s && p.open() == qm::Status::Ok && p.setLineSettings(*s, &accepted) == qm::Status::Ok && accepted;
}

// The host's own floor for anything woken by a timer: how late a
// real-time thread's 350 us timed waits return (a virtual machine's late
// timers set every p99 below).
void HostTimerLateness() {
    std::vector<double> late;
    std::thread t([&] {
        sched_param sp{};
        sp.sched_priority = 49;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // as the interrupt thread
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> l(m);
        for (int i = 0; i < 2000; ++i) {
            auto due = Clock::now() + std::chrono::microseconds(350);
            cv.wait_until(l, due);
            late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        }
    });
    t.join();
    std::sort(late.begin(), late.end());
    printf("host: a 350 us timed wait returns late by p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
           late[late.size() / 2], late[late.size() * 99 / 100], late[late.size() * 999 / 1000], late.back());
}

}  // namespace

int main(int argc, char** argv) {
    std::string daemon = "build/bin/quillmard";
    int rounds = 300;
    bool busy = false;
    int onlyRate = 0;
    uint32_t onlyBytes = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--quillmard") && i + 1 < argc) daemon = argv[++i];
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--busy")) busy = true;
        else if (!strcmp(argv[i], "--rate") && i + 1 < argc) onlyRate = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--bytes") && i + 1 < argc) onlyBytes = static_cast<uint32_t>(atoi(argv[++i]));
        else {
            fprintf(stderr, "usage: bench_latency [--quillmard PATH] [--rounds N] [--busy] [--rate R] [--bytes N]\n");
            return 2;
        }
    }
    std::string ns = "bench-latency-" + std::to_string(getpid());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(daemon.c_str(), daemon.c_str(), "--namespace", ns.c_str(), "--teardown-pause", "100", "--board",
              "model=4,irq=5", "--line", "0.0=loopback", "--line", "0.2=null-modem:0.3", "--line",
              "0.4=null-modem:0.5", "--line", "0.6=null-modem:0.7", "--", "-Q", "5", nullptr);
        _exit(127);
    }
    auto port = Attach(ns, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    if (busy) {
        for (int p = 2; p < 8; ++p) {
            streams.emplace_back([&, p] {
                auto s = Attach(ns, p);
                if (!Configure(*s, "921600,8N1")) return;
                std::vector<uint8_t> buf(4096, 0x55), in(8192);
                while (!stop) {
                    uint32_t taken = 0, got = 0;
                    s->writeSome(buf.data(), static_cast<uint32_t>(buf.size()), &taken);
                    s->readSome(in.data(), static_cast<uint32_t>(in.size()), &got);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    HostTimerLateness();
    printf("%-8s %6s %10s %10s %10s   (%s)\n", "rate", "bytes", "floor us", "p50 over", "p99 over",
           busy ? "six other ports streaming" : "idle");
    for (int rate : {921600, 115200, 9600}) {
        if (onlyRate && rate != onlyRate) continue;
        if (!Configure(*port, std::to_string(rate) + ",8N1")) {
            fprintf(stderr, "bench_latency: cannot configure port 0\n");
            break;
        }
        for (uint32_t n : {1u, 8u, 64u}) {
            if (onlyBytes && n != onlyBytes) continue;
            int r = rate == 9600 ? std::min(rounds, 40) : rounds;
            double charUs = 10.0 * 1e6 / rate;
            double floorUs = (n + 4) * charUs;
            std::vector<double> over;
            std::vector<uint8_t> out(n), in(n);
            for (int i = 0; i < r; ++i) {
                for (uint32_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(i + k);
                auto t0 = Clock::now();
                uint32_t taken = 0, got = 0;
                if (port->writeSome(out.data(), n, &taken) != qm::Status::Ok || taken != n) break;
                while (got < n) {
                    uint32_t k = 0;
                    if (port->read(in.data() + got, n - got, 2000, &k) != qm::Status::Ok) break;
                    got += k;
                }
                double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                if (got == n) over.push_back(us - floorUs);
            }
            if (over.empty()) continue;
            std::sort(over.begin(), over.end());
            printf("%-8d %6u %10.0f %10.0f %10.0f\n", rate, n, floorUs, over[over.size() / 2],
                   over[std::min(over.size() - 1, over.size() * 99 / 100)]);
            fflush(stdout);
        }
    }
    stop = true;
    for (auto& t : streams) t.join();
    port.reset();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}
