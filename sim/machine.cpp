// The machine as built: models and their hardware, PCI buses and
// configuration headers, boards and their windows, start and stop. The
// other parts: machine_wiring.cpp (far ends, probes, injectors),
// machine_io.cpp (the boards' register decode, port I/O),
// machine_time.cpp (the clock, the event cache, interrupt lines and the
// run clock, the scheduler thread).
#include "sim/machine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/lines.h"
#include "sim/stream_end.h"

namespace sim {

namespace {

// Bus addresses of board k's windows: bridge, UARTs, local registers.
constexpr uint32_t kFirstWindow = 0x1000;
constexpr uint32_t kBoardStride = 0x400;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

namespace {

// What is fitted on each model of the family: UART count, kind, clock;
// the first row stands for any subsystem ID the family does not use.
const ModelHardware kModels[] = {
    {8, 4, 14745600},                                          // (unknown model)
    {8, 3, 22118400}, {4, 3, 22118400}, {2, 3, 22118400},      // 1-3
    {8, 4, 14745600}, {8, 4, 14745600}, {4, 4, 14745600},      // 4-6
    {4, 4, 14745600}, {2, 5, 14745600}, {8, 4, 14745600},      // 7-9
    {8, 4, 14745600}, {8, 4, 14745600}, {2, 4, 20000000},      // 10-12
    {2, 5, 14745600}, {8, 4, 14745600}, {8, 4, 19692800},      // 13-15
    {8, 4, 16240000},                                          // 16
};

// The generic PCI 16550 boards: UART count and device ID.
struct GenericModel {
    int ports;
    uint16_t deviceId;
};
const GenericModel kGenericModels[] = {{1, 0x0002}, {2, 0x0003}, {4, 0x0004}};

// The row for `ports`; a count without a row gets the 4-port board.
const GenericModel& GenericModelOf(int ports) {
    for (const GenericModel& g : kGenericModels) {
        if (g.ports == ports) return g;
    }
    return kGenericModels[2];
}

}  // namespace

int ModelCount() { return static_cast<int>(sizeof kModels / sizeof kModels[0]) - 1; }

ModelHardware HardwareOfModel(int model) {
    return (model >= 1 && model <= ModelCount()) ? kModels[model] : kModels[0];
}

uint8_t Board::status() const {
    uint8_t s = 0;
    for (size_t n = 0; n < uarts.size(); ++n) {
        if ((gate >> n) & 1 && uarts[n]->irq()) s |= static_cast<uint8_t>(1u << n);
    }
    return s;
}

Machine::Machine(MachineOptions options)
    : options_(options), epoch_(std::chrono::steady_clock::now()) {
    buses_.resize(1);
    io_ = std::make_unique<IoThread>(this);
}

Machine::~Machine() {
    stop();
    io_.reset();
    backends_.clear();
}

IoThread& Machine::io() { return *io_; }

void Machine::addBuses(uint32_t count) {
    auto lock = accessLock();
    if (buses_.size() < count) buses_.resize(count);
}

Machine::Function& Machine::functionAt(uint32_t bus, uint32_t device, uint32_t function) {
    if (buses_.size() <= bus) buses_.resize(bus + 1);
    auto& slot = buses_[bus][device & 31][function & 7];
    if (!slot) slot.emplace();
    return *slot;
}

void Machine::addFunction(uint32_t bus, uint32_t device, uint32_t function, uint16_t vendorId,
                          uint16_t deviceId, uint16_t subsystemVendorId, uint16_t subsystemId,
                          uint8_t interruptLine) {
    auto lock = accessLock();
    Function& f = functionAt(bus, device, function);
    f.config.fill(0);
    Put16(&f.config[0x00], vendorId);
    Put16(&f.config[0x02], deviceId);
    Put16(&f.config[0x2C], subsystemVendorId);
    Put16(&f.config[0x2E], subsystemId);
    f.config[0x3C] = interruptLine;
    f.config[0x3D] = 1;  // INTA#
}

int Machine::addBoard(const BoardConfig& config) {
    auto b = std::make_unique<Board>();
    b->config = config;
    b->hw = HardwareOfModel(config.model);
    bool generic = config.genericPorts > 0;
    if (generic) {
        b->hw = ModelHardware{GenericModelOf(config.genericPorts).ports, 1, 1843200};
        b->familyRegisters = false;
        b->gate = 0xFF;  // no gates: every UART's output reaches the line (and nothing can close one)
    }
    int index = static_cast<int>(boards_.size());
    uint32_t busBase = kFirstWindow + kBoardStride * static_cast<uint32_t>(index);
    b->bridgeBase = busBase + options_.translationOffset;
    b->uartBase = busBase + (generic ? 0 : 0x100) + options_.translationOffset;
    b->localBase = busBase + 0x200 + options_.translationOffset;
    for (int n = 0; n < b->hw.ports; ++n) {
        b->uarts.push_back(std::make_unique<Uart>(b->hw.kind, b->hw.clockHz));
        b->uarts.back()->setFastMode(options_.fast);
    }
    if (generic) {
        // As a virtual machine's PCI serial devices present themselves.
        addFunction(config.bus, config.device, config.function, kGenericVendorId,
                    GenericModelOf(b->hw.ports).deviceId, 0x1AF4, 0x1100, static_cast<uint8_t>(config.irq));
    } else {
        addFunction(config.bus, config.device, config.function, config.vendorId, config.deviceId,
                    config.subsystemVendorId, static_cast<uint16_t>(config.model),
                    static_cast<uint8_t>(config.irq));
    }
    {
        auto lock = accessLock();
        Function& f = functionAt(config.bus, config.device, config.function);
        if (generic) {
            Put32(&f.config[0x10], busBase | 1);  // BAR0: the UARTs, I/O
        } else {
            Put32(&f.config[0x10], busBase | 1);            // BAR0: bridge window, I/O
            Put32(&f.config[0x14], (busBase + 0x100) | 1);  // BAR1: UARTs, I/O
        }
        uint32_t line = config.irq & 0xFF;
        if (std::find(irqInUse_.begin(), irqInUse_.end(), line) == irqInUse_.end()) irqInUse_.push_back(line);
        boards_.push_back(std::move(b));
        wiring_.emplace_back(boards_.back()->uarts.size());
        for (size_t n = 0; n < boards_.back()->uarts.size(); ++n) {
            auto& u = boards_.back()->uarts[n];
            u->setIndex(all_.size());
            all_.push_back(u.get());
            boardOf_.push_back(boards_.back().get());
            bitOf_.push_back(static_cast<uint8_t>(1u << n));
            next_.push_back(kNever);
            sig_.push_back(kNever);
            nextDirty_.push_back(0);
            sigDirty_.push_back(0);
            peer_.push_back(-1);
            dueExact_.push_back(0);
            ownNext_.push_back(kNever);
            solo_.push_back(0);
            u->setHoldPolicy(!options_.strictTime);
            addBackendLocked(MakeNoLine(u.get(), 0));
        }
        refreshAllLocked();
    }
    return index;
}

uint32_t Machine::pciConfigRead(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                                uint32_t length) {
    auto lock = accessLock();
    if (bus >= buses_.size()) return 0;
    const auto& f = buses_[bus][slot & 31][(slot >> 5) & 7];
    auto* out = static_cast<uint8_t*>(buffer);
    if (!f) {
        std::memset(out, 0xFF, std::min<uint32_t>(length, 2));
        return 2;
    }
    if (offset >= 256) return 0;
    uint32_t n = std::min<uint32_t>(length, 256 - offset);
    std::memcpy(out, f->config.data() + offset, n);
    return n;
}

bool Machine::translateIo(uint32_t bus, uint64_t busAddress, uint64_t* hostAddress) {
    auto lock = accessLock();
    if (bus >= buses_.size()) return false;
    *hostAddress = busAddress + options_.translationOffset;
    return true;
}

void Machine::start() {
    io_->start();
    if (options_.manualClock || options_.noScheduler || scheduler_.joinable()) return;
    {
        auto lock = accessLock();
        stopping_ = false;
    }
    scheduler_ = std::thread([this] { schedulerLoop(); });
}

void Machine::applyAccess() {
    auto lock = accessLock();
    for (auto& b : backends_) b->applyAccess();
}

void Machine::stop() {
    {
        auto lock = accessLock();
        stopping_ = true;
        schedCv_.notify_all();
        irqCv_.notify_all();
    }
    if (scheduler_.joinable()) scheduler_.join();
    io_->stop();
    for (auto& b : backends_) b->removeFiles();
}

}  // namespace sim
