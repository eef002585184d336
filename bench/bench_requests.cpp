// Request round trip and interrupt latency.
//
// Round trip: a client process sends CommandGetLineErrors to a port over
// and over; the floor, measured in the same run, is two processes
// ping-ponging one byte through a POSIX shared block and two named
// semaphores. A round trip costs an order of magnitude more when the two
// sides cross CPUs than when they share one, so both are measured with the
// same placement: every thread of each side pinned, both sides on one CPU,
// then on two.
//
// Interrupt latency: from the simulated UART raising the board's IRQ line
// to the board's service routine starting, with a null-modem pair
// streaming at 115200 bit/s.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "channel/channel.h"
#include "platform/host.h"
#include "serial/port.h"
#include "sim/machine.h"
#include "startup/startup.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each side times this many round trips, and Collect reads back exactly this many doubles per
// child.
constexpr int kRounds = 20000;

struct Stats {
    double p50, p99;
    std::string cpus;
};

// Takes the samples by value so sorting leaves the caller's copy alone; needs at least one sample.
// With 20000 samples, p50 is index 10000 and p99 index 19800.
Stats Summarise(std::vector<double> us, const std::set<int>& cpus) {
    std::sort(us.begin(), us.end());
    Stats s{us[us.size() / 2], us[us.size() * 99 / 100], ""};
    for (int c : cpus) s.cpus += std::to_string(c) + " ";
    return s;
}

// Child writes its latencies (us) and CPUs into a pipe.
Stats Collect(int fd) {
    // The child's record is kRounds doubles, then one int CPU mask; a pipe read may return less
    // than asked, so it loops until the whole array is in or the pipe ends.
    std::vector<double> us(kRounds);
    size_t need = us.size() * sizeof(double), got = 0;
    while (got < need) {
        ssize_t n = read(fd, reinterpret_cast<char*>(us.data()) + got, need - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    int cpuMask = 0;
    if (read(fd, &cpuMask, sizeof cpuMask) != sizeof cpuMask) cpuMask = 0;
    std::set<int> cpus;
    // Bit c of the mask means CPU c was seen; only bits 0 to 30 are decoded.
    for (int c = 0; c < 31; ++c) {
        if (cpuMask & (1 << c)) cpus.insert(c);
    }
    return Summarise(us, cpus);
}

// Writes the same layout Collect reads: the raw doubles, then the mask.
void Send(int fd, const std::vector<double>& us, int cpuMask) {
    ssize_t n = write(fd, us.data(), us.size() * sizeof(double));
    n = write(fd, &cpuMask, sizeof cpuMask);
    (void)n;
}

// Pins every thread of this process to `cpu` (-1: any CPU).
void PinProcess(int cpu) {
    // The set holds every online CPU for -1, else just `cpu`. sched_setaffinity acts on one thread
    // id, so each entry of /proc/self/task is pinned in turn, skipping "." and "..".
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int c = 0; c < n; ++c) {
        if (cpu < 0 || c == cpu) CPU_SET(c, &set);
    }
    DIR* d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') sched_setaffinity(atoi(e->d_name), sizeof set, &set);
    }
    closedir(d);
}

struct Placement {
    const char* name;
    int clientCpu, serverCpu;
};

// One-byte ping-pong: the client stores a byte, posts a and waits on b; the server copies it and
// posts b. The server loop runs in the calling process, which main pinned beforehand.
Stats Floor(const Placement& where) {
    std::string tag = "/qm-floor-" + std::to_string(getpid());
    // Old names are unlinked first so the O_EXCL creations below do not fail on leftovers with the
    // same name.
    sem_unlink((tag + "a").c_str());
    sem_unlink((tag + "b").c_str());
    sem_t* a = sem_open((tag + "a").c_str(), O_CREAT | O_EXCL, 0600, 0);
    sem_t* b = sem_open((tag + "b").c_str(), O_CREAT | O_EXCL, 0600, 0);
    int shm = shm_open(tag.c_str(), O_CREAT | O_RDWR, 0600);
    if (ftruncate(shm, 64) != 0) return {};
    auto* block = static_cast<volatile uint8_t*>(mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0));
    int p[2];
    if (pipe(p) != 0) return {};
    // Forked after the semaphores and mapping exist, so the child inherits both.
    pid_t child = fork();
    if (child == 0) {  // the client side
        PinProcess(where.clientCpu);
        std::vector<double> us;
        int mask = 0;
        for (int i = 0; i < kRounds; ++i) {
            auto t0 = Clock::now();
            block[0] = static_cast<uint8_t>(i);
            sem_post(a);
            sem_wait(b);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            // ORed every round, so the mask shows each CPU the client actually ran on.
            mask |= 1 << sched_getcpu();
        }
        Send(p[1], us, mask);
        _exit(0);
    }
    int serverMask = 0;
    for (int i = 0; i < kRounds; ++i) {
        sem_wait(a);
        block[1] = block[0];
        serverMask |= 1 << sched_getcpu();
        sem_post(b);
    }
    // Read before waitpid: the child writes 160000 bytes, more than a pipe holds, so it blocks
    // until the parent drains them.
    Stats s = Collect(p[0]);
    waitpid(child, nullptr, 0);
    // Server CPUs follow the client's after a slash, for example "0 /1".
    for (int c = 0; c < 31; ++c) {
        if (serverMask & (1 << c)) s.cpus += "/" + std::to_string(c);
    }
    sem_unlink((tag + "a").c_str());
    sem_unlink((tag + "b").c_str());
    shm_unlink(tag.c_str());
    return s;
}

// The child times lineErrors requests on port 0; they are served by a channel thread in this
// process, which main pinned with every other thread before the call.
Stats RoundTrip(const std::string& ns, const Placement& where) {
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        PinProcess(where.clientCpu);
        qm::Status st;
        std::string why;
        auto port = qm::Port::Attach("0", ns, &st, &why);
        if (!port || port->open() != qm::Status::Ok) _exit(1);
        std::vector<double> us;
        int mask = 0;
        uint8_t errors;
        for (int i = 0; i < kRounds; ++i) {
            auto t0 = Clock::now();
            port->lineErrors(&errors);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            mask |= 1 << sched_getcpu();
        }
        Send(p[1], us, mask);
        _exit(0);
    }
    Stats s = Collect(p[0]);
    waitpid(child, nullptr, 0);
    return s;
}

// Globals because the interrupt routine receives only the board's context.
sim::Machine* g_machine;
std::vector<double> g_latency;
// Latency is the machine's now minus the last rise of IRQ 5, divided by 1000 and reported as
// microseconds. It keeps at most 200000 samples, drops any with now before the rise, then runs
// BoardIsr so the board is still serviced.
uint8_t TimedIsr(void* context) {
    uint64_t rise = g_machine->lastIrqRise(5);
    uint64_t now = g_machine->now();
    if (g_latency.size() < 200000 && now >= rise) g_latency.push_back((now - rise) / 1000.0);
    return BoardIsr(context);
}

}  // namespace

int main() {
    const Placement placements[] = {{"one CPU", 0, 0}, {"two CPUs", 0, 1}};
    // The two-CPU placement is measured only when more than one CPU is online.
    const size_t count = sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 2 : 1;
    Stats floor[2], rt[2];
    for (size_t i = 0; i < count; ++i) {
        // Pins this process, the server side, before Floor forks; the child then repins itself.
        PinProcess(placements[i].serverCpu);
        floor[i] = Floor(placements[i]);
    }
    PinProcess(-1);

    ResetDriverState();
    host::Reset();
    std::string ns = "bench-req-" + std::to_string(getpid());
    host::SetNamespace(ns);
    host::CaptureConsole(true);
    sim::Machine m;
    g_machine = &m;
    sim::BoardConfig c;
    m.addBoard(c);
    m.wire(0, 0, "null-modem:0.1");
    host::InstallMachine(&m);
    m.start();
    host::FailCall(host::Service::AttachInterrupt);  // attached below, with a timer around it
    g_IrqLine = 5;
    FindBoard();
    // TimedIsr replaces BoardIsr on IRQ 5, with &g_IntStatusPort as its context.
    RtHandle irq = RtAttachInterruptVector(nullptr, 0, TimedIsr, &g_IntStatusPort, 127, 5, 0, 5, 5);

    for (size_t i = 0; i < count; ++i) {
        PinProcess(placements[i].serverCpu);
        rt[i] = RoundTrip(ns, placements[i]);
    }
    PinProcess(-1);

    // Interrupt latency under a streaming pair.
    LineSettings s{115200, 'n', 1, 8, 0, 0, 0x13, 0x11, 0x03, 0};
    // Ports 0 and 1 are the null-modem pair wired above, both set to 115200.
    for (uint8_t p = 0; p < 2; ++p) {
        OpenPort(p);
        SetLineSettings(p, reinterpret_cast<const uint8_t*>(&s));
    }
    // A 1024-byte chunk needs about 89 ms at 115200 and ten bits a character, so each 5 ms pass
    // offers more than the line carries and keeps it streaming for two seconds.
    std::vector<uint8_t> chunk(1024, 0x33), in(8192);
    auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        uint32_t n;
        WritePort(0, chunk.data(), static_cast<uint32_t>(chunk.size()), &n);
        ReadPort(1, in.data(), static_cast<uint32_t>(in.size()), &n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Released before the copy, so the routine no longer appends while the samples are read.
    RtReleaseInterruptVector(irq);
    std::vector<double> lat = g_latency;
    Stats il = Summarise(lat, {});

    // Every channel is unregistered before the machine stops.
    for (auto& ch : g_Channels) {
        if (ch) UnregisterDevice(ch);
        ch = nullptr;
    }
    m.stop();
    ResetDriverState();
    host::InstallMachine(nullptr);

    printf("request round trip (%d status requests from another process)\n", kRounds);
    for (size_t i = 0; i < count; ++i) {
        printf(" %s (client on CPU %d, the other side on CPU %d):\n", placements[i].name,
               placements[i].clientCpu, placements[i].serverCpu);
        printf("  floor (shared block + 2 named semaphores): p50 %7.1f us  p99 %7.1f us\n", floor[i].p50,
               floor[i].p99);
        printf("  driver (CommandGetLineErrors):             p50 %7.1f us  p99 %7.1f us\n", rt[i].p50,
               rt[i].p99);
        printf("  ratio to the floor: p50 %.2fx  p99 %.2fx\n", rt[i].p50 / floor[i].p50,
               rt[i].p99 / floor[i].p99);
    }
    printf("interrupt latency (line raised -> service routine starts, %zu samples)\n", lat.size());
    printf("  p50 %7.1f us  p99 %7.1f us\n", il.p50, il.p99);
    return 0;
}
