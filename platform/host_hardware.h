// The platform's second home: the services the driver calls, served by
// the Linux machine's own PCI bus instead of the simulated one.
//
// - PCI configuration comes from sysfs (each function's `config`); a
//   function's interrupt line reads as the kernel's IRQ for it (its `irq`
//   file), so that -Q takes the number Linux shows.
// - The I/O windows are reached by port I/O (iopl), which needs root or
//   CAP_SYS_RAWIO.
// - A board's interrupt comes through UIO (uio_pci_generic): a read of the
//   device waits for the next one, and writing 1 to it lets the next one
//   through (the driver's service run clears the cause in between).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace host {

// A PCI function as sysfs shows it.
struct PciFunction {
    std::string address;  // "0000:00:04.0"
    uint32_t bus = 0, device = 0, function = 0;
    uint16_t vendor = 0, deviceId = 0;
    uint32_t irq = 0;     // the kernel's IRQ (its `irq` file)
    std::string driver;   // the driver bound to it ("" when none)
    std::string uio;      // "uio0" when uio_pci_generic has it
};

class HardwareMachine : public HostMachine {
public:
    // `sysfs` and `dev` are /sys and /dev on a real machine; tests give
    // trees of their own.
    explicit HardwareMachine(std::string sysfs = "/sys", std::string dev = "/dev");
    ~HardwareMachine() override;
    HardwareMachine(const HardwareMachine&) = delete;
    HardwareMachine& operator=(const HardwareMachine&) = delete;

    // Takes port I/O; false, with one line in *why, without the privilege.
    bool takePortIo(std::string* why);
    // The PCI functions sysfs lists, in bus order.
    const std::vector<PciFunction>& functions() const { return functions_; }
    // Called once, from the interrupt thread, with one line saying so, when
    // a line's board asserted its interrupt kMissedToReport times in a row
    // after being let through and its UIO device delivered none of them.
    static constexpr int kMissedToReport = 10;
    void onInterruptLost(std::function<void(const std::string&)> hook) { lost_ = std::move(hook); }

    uint8_t ioRead8(uint32_t port) override;
    void ioWrite8(uint32_t port, uint8_t value) override;
    uint16_t ioRead16(uint32_t port) override;
    uint32_t pciConfigRead(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset, uint32_t length) override;
    bool translateIo(uint32_t bus, uint64_t busAddress, uint64_t* hostAddress) override;
    bool waitIrq(uint32_t irq, const std::atomic<bool>* cancelled) override;
    bool irqLevel(uint32_t irq) override;
    void wakeIrqWaiters() override;
    void maskIrq(uint32_t irq) override;

private:
    struct Line {
        std::vector<int> uio;     // the UIO devices of the functions on it
        std::vector<int> config;  // their configuration spaces, to re-arm INTx with
        std::string uioNames;     // "uio0", for messages
        bool masked = false;      // given up on: waits see only a cancellation
        int missed = 0;           // interrupts found asserted that no UIO event announced
    };
    const PciFunction* find(uint32_t bus, uint32_t device, uint32_t function) const;
    Line& line(uint32_t irq);

    std::string sysfs_, dev_;
    std::vector<PciFunction> functions_;
    uint32_t lastBus_ = 0;
    bool portIo_ = false;
    std::mutex m_;
    std::map<uint32_t, Line> lines_;
    int wake_[2] = {-1, -1};
    std::function<void(const std::string&)> lost_;
};

// The functions of `functions` that are `wanted` but that no UIO device
// serves: one line each, naming the board and the two commands that hand
// it to uio_pci_generic.
std::vector<std::string> BoardsToBind(const std::vector<PciFunction>& functions,
                                      const std::function<bool(const PciFunction&)>& wanted);

}  // namespace host
