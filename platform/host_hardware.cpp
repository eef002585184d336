#include "platform/host_hardware.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define QM_PORT_IO 1
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// The PCI command register's interrupt-disable bit (bit 10), in its high byte.
constexpr uint8_t kIntxDisableHigh = 0x04;
// The PCI status register's interrupt-status bit (bit 3): INTx asserted.
constexpr uint8_t kStatusIntxPending = 0x08;
// How long a wait on a UIO line goes before it looks at INTx itself.
constexpr int kPendingLookMs = 100;

std::string ReadText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return "";
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

unsigned long ReadNumber(const std::string& path) {
    std::string s = ReadText(path);
    return s.empty() ? 0 : std::strtoul(s.c_str(), nullptr, 0);
}

std::string LinkName(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string s(buf, static_cast<size_t>(n));
    return s.substr(s.rfind('/') + 1);
}

std::string FirstEntry(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

HardwareMachine::HardwareMachine(std::string sysfs, std::string dev) : sysfs_(std::move(sysfs)), dev_(std::move(dev)) {
    std::string root = sysfs_ + "/bus/pci/devices";
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d)) {
            unsigned domain = 0, bus = 0, device = 0, function = 0;
            if (std::sscanf(e->d_name, "%x:%x:%x.%x", &domain, &bus, &device, &function) != 4 || domain != 0) {
                continue;  // the driver's scan knows the first domain only
            }
            PciFunction f;
            f.address = e->d_name;
            f.bus = bus;
            f.device = device;
            f.function = function;
            std::string dir = root + "/" + f.address;
            f.vendor = static_cast<uint16_t>(ReadNumber(dir + "/vendor"));
            f.deviceId = static_cast<uint16_t>(ReadNumber(dir + "/device"));
            f.irq = static_cast<uint32_t>(ReadNumber(dir + "/irq"));
            f.driver = LinkName(dir + "/driver");
            f.uio = FirstEntry(dir + "/uio");
            functions_.push_back(f);
            lastBus_ = std::max(lastBus_, f.bus);
        }
        closedir(d);
    }
    std::sort(functions_.begin(), functions_.end(), [](const PciFunction& a, const PciFunction& b) {
        return std::tie(a.bus, a.device, a.function) < std::tie(b.bus, b.device, b.function);
    });
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

HardwareMachine::~HardwareMachine() {
    for (auto& [irq, l] : lines_) {
        for (int fd : l.uio) close(fd);
        for (int fd : l.config) close(fd);
    }
    for (int fd : wake_) {
        if (fd >= 0) close(fd);
    }
}

bool HardwareMachine::takePortIo(std::string* why) {
#ifdef QM_PORT_IO
    if (iopl(3) == 0) {
        portIo_ = true;
        return true;
    }
    if (why) {
        *why = errno == EPERM ? "port I/O refused: quillmard --hardware needs root or CAP_SYS_RAWIO"
                              : std::string("port I/O is not available here (iopl: ") + std::strerror(errno) +
                                    "): run quillmard --hardware on a machine or virtual machine whose kernel "
                                    "grants it";
    }
#else
    if (why) *why = "port I/O is not available on this processor";
#endif
    return false;
}

uint8_t HardwareMachine::ioRead8(uint32_t port) {
#ifdef QM_PORT_IO
    if (portIo_) return inb(static_cast<uint16_t>(port));
#endif
    (void)port;
    return 0xFF;
}

void HardwareMachine::ioWrite8(uint32_t port, uint8_t value) {
#ifdef QM_PORT_IO
    if (portIo_) outb(value, static_cast<uint16_t>(port));
#endif
    (void)port;
    (void)value;
}

uint16_t HardwareMachine::ioRead16(uint32_t port) {
#ifdef QM_PORT_IO
    if (portIo_) return inw(static_cast<uint16_t>(port));
#endif
    (void)port;
    return 0xFFFF;
}

const PciFunction* HardwareMachine::find(uint32_t bus, uint32_t device, uint32_t function) const {
    for (const PciFunction& f : functions_) {
        if (f.bus == bus && f.device == device && f.function == function) return &f;
    }
    return nullptr;
}

uint32_t HardwareMachine::pciConfigRead(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                                        uint32_t length) {
    // Buses past the last one sysfs shows do not exist; a gap below it is
    // a bus with nothing on it.
    if (bus > lastBus_ || functions_.empty()) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const PciFunction* f = find(bus, slot & 0x1F, (slot >> 5) & 0x7);
    if (!f) {
        std::memset(out, 0xFF, length);
        return 2;
    }
    std::memset(out, 0, length);
    std::string path = sysfs_ + "/bus/pci/devices/" + f->address + "/config";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Beyond what sysfs lets this user read, the bytes read as 0.
        ssize_t n = pread(fd, out, length, offset);
        (void)n;
        close(fd);
    }
    // The interrupt line as Linux numbers it (what -Q is given).
    constexpr uint32_t kInterruptLine = 0x3C;
    if (offset <= kInterruptLine && kInterruptLine < offset + length && f->irq <= 0xFF) {
        out[kInterruptLine - offset] = static_cast<uint8_t>(f->irq);
    }
    return length;
}

bool HardwareMachine::translateIo(uint32_t, uint64_t busAddress, uint64_t* hostAddress) {
    *hostAddress = busAddress;  // I/O space is the processor's own
    return true;
}

HardwareMachine::Line& HardwareMachine::line(uint32_t irq) {
    auto [it, fresh] = lines_.try_emplace(irq);
    if (fresh) {
        for (const PciFunction& f : functions_) {
            if (f.irq != irq || f.uio.empty()) continue;
            // The configuration space is needed to re-arm even when the
            // UIO device cannot be opened: the look below still serves.
            it->second.uioNames += (it->second.uioNames.empty() ? "/dev/" : ", /dev/") + f.uio;
            int fd = open((dev_ + "/" + f.uio).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) it->second.uio.push_back(fd);
            std::string config = sysfs_ + "/bus/pci/devices/" + f.address + "/config";
            int cfd = open(config.c_str(), O_RDWR | O_CLOEXEC);
            if (cfd >= 0) it->second.config.push_back(cfd);
        }
    }
    return it->second;
}

bool HardwareMachine::waitIrq(uint32_t irq, const std::atomic<bool>* cancelled) {
    std::vector<pollfd> ps;
    bool watched = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        Line& l = line(irq);
        if (!l.masked) {
            // Lets the next interrupt through. uio_pci_generic masks a
            // function's INTx with the command register's interrupt-disable
            // bit when it fires; clearing that bit lets it fire again. A
            // function that asserts INTx already is not unmasked (an
            // interrupt unmasked while pending can be lost, which is why
            // the kernel's own unmask refuses to): it is served again at
            // once, still masked.
            bool pending = false;
            for (int fd : l.config) {
                uint8_t commandStatus[4] = {0, 0, 0, 0};
                if (pread(fd, commandStatus, 4, 4) != 4) continue;
                watched = true;
                if (commandStatus[2] & kStatusIntxPending) {
                    pending = true;
                } else if (commandStatus[1] & kIntxDisableHigh) {
                    // The whole 16-bit register in one write, as the kernel
                    // writes it: a device model may look at the interrupt
                    // line again only when the register's first byte is written.
                    uint8_t command[2] = {commandStatus[0], static_cast<uint8_t>(commandStatus[1] & ~kIntxDisableHigh)};
                    [[maybe_unused]] ssize_t n = pwrite(fd, command, 2, 4);
                }
            }
            if (pending) return !(cancelled && cancelled->load());
            const int32_t on = 1;
            for (int fd : l.uio) {
                // Without the configuration space, a UIO driver with an
                // interrupt control of its own takes a 1 (uio_pci_generic
                // has none, so it costs nothing per interrupt otherwise). A
                // device that refuses it stays quiet: the wait shows that.
                if (!watched) {
                    [[maybe_unused]] ssize_t n = write(fd, &on, sizeof on);
                }
                ps.push_back({fd, POLLIN, 0});
            }
        }
    }
    ps.push_back({wake_[0], POLLIN, 0});
    for (;;) {
        if (cancelled && cancelled->load()) return false;
        // The one race left: INTx asserted between the look above and the
        // unmask. A line found asserted after a quiet while is served.
        int n = poll(ps.data(), ps.size(), watched ? kPendingLookMs : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            if (!irqLevel(irq)) continue;
            std::function<void(const std::string&)> report;
            std::string text;
            {
                std::lock_guard<std::mutex> lock(m_);
                Line& l = line(irq);
                if (++l.missed == kMissedToReport && lost_) {
                    report = lost_;
                    text = "IRQ " + std::to_string(irq) + ": the interrupt did not arrive: the board asserted it " +
                           std::to_string(kMissedToReport) + " times and " + l.uioNames +
                           " delivered none of them (is the board still bound to uio_pci_generic?)";
                }
            }
            if (report) report(text);
            return true;
        }
        if (ps.back().revents & POLLIN) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
            if (cancelled && cancelled->load()) return false;
        }
        bool fired = false;
        for (size_t i = 0; i + 1 < ps.size(); ++i) {
            if (!(ps[i].revents & POLLIN)) continue;
            uint32_t count = 0;
            if (read(ps[i].fd, &count, sizeof count) == sizeof count) fired = true;
        }
        if (fired) {
            std::lock_guard<std::mutex> lock(m_);
            line(irq).missed = 0;
            return true;
        }
    }
}

bool HardwareMachine::irqLevel(uint32_t irq) {
    // PCI status bit 3 of a function on the line: it asserts INTx now.
    // Asked after every service run: through the line's open descriptors.
    std::lock_guard<std::mutex> lock(m_);
    for (int fd : line(irq).config) {
        uint8_t status = 0;
        if (pread(fd, &status, 1, 6) == 1 && (status & kStatusIntxPending)) return true;
    }
    return false;
}

void HardwareMachine::wakeIrqWaiters() {
    if (wake_[1] >= 0 && write(wake_[1], "w", 1) < 0) {
        // Full: the waiters have a wake-up pending already.
    }
}

void HardwareMachine::maskIrq(uint32_t irq) {
    std::lock_guard<std::mutex> lock(m_);
    line(irq).masked = true;
}

std::vector<std::string> BoardsToBind(const std::vector<PciFunction>& functions,
                                      const std::function<bool(const PciFunction&)>& wanted) {
    std::vector<std::string> out;
    for (const PciFunction& f : functions) {
        if (!f.uio.empty() || !wanted(f)) continue;
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x %04x", f.vendor, f.deviceId);
        std::string line = "board " + std::string(ids).replace(4, 1, ":") + " at " + f.address + " is " +
                           (f.driver.empty() ? "bound to no driver" : "bound to " + f.driver) +
                           ": hand it to uio_pci_generic with ";
        if (!f.driver.empty()) {
            line += "echo " + f.address + " > /sys/bus/pci/devices/" + f.address + "/driver/unbind; ";
        }
        line += "echo " + std::string(ids) + " > /sys/bus/pci/drivers/uio_pci_generic/new_id";
        out.push_back(line);
    }
    return out;
}

}  // namespace host
