// The platform's home on a Linux machine's own PCI bus, against a sysfs
// tree of the test's own: the scan the driver makes, the interrupt line it
// reads, and what a board bound to another driver gets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_hardware.h"

namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-sysfs-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ + "/bus/pci/drivers/serial");
        fs::create_directories(root_ + "/dev");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A function at ADDRESS with its ids, the kernel's IRQ, a 256-byte
    // config space (vendor and device in it, interrupt line 0xEE), and a
    // driver or a UIO device when given.
    void function(const std::string& address, uint16_t vendor, uint16_t device, int irq,
                  const std::string& driver = "", const std::string& uio = "") {
        std::string dir = root_ + "/bus/pci/devices/" + address;
        fs::create_directories(dir);
        auto write = [&](const char* name, const std::string& text) { std::ofstream(dir + "/" + name) << text; };
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04x\n", vendor);
        write("vendor", hex);
        std::snprintf(hex, sizeof hex, "0x%04x\n", device);
        write("device", hex);
        write("irq", std::to_string(irq) + "\n");
        std::string config(256, '\0');
        config[0] = static_cast<char>(vendor & 0xFF);
        config[1] = static_cast<char>(vendor >> 8);
        config[2] = static_cast<char>(device & 0xFF);
        config[3] = static_cast<char>(device >> 8);
        config[0x3C] = static_cast<char>(0xEE);
        write("config", config);
        if (!driver.empty()) {
            fs::create_directories(root_ + "/bus/pci/drivers/" + driver);
            fs::create_directory_symlink(root_ + "/bus/pci/drivers/" + driver, dir + "/driver");
        }
        if (!uio.empty()) fs::create_directories(dir + "/uio/" + uio);
    }

    std::string root_;
};

TEST_F(FakeSysfs, TheScanSeesWhatSysfsListsAndNothingPastTheLastBus) {
    function("0000:00:01.0", 0x8086, 0x7000, 0, "piix");
    function("0000:00:04.0", 0x1b36, 0x0004, 11, "serial");
    function("0000:02:00.0", 0x1b36, 0x0002, 10);
    function("0001:00:00.0", 0x1b36, 0x0003, 9);  // another domain: not the driver's
    host::HardwareMachine m(root_, root_ + "/dev");
    ASSERT_EQ(m.functions().size(), 3u);
    EXPECT_EQ(m.functions()[1].driver, "serial");

    uint8_t header[64];
    ASSERT_EQ(m.pciConfigRead(0, 4, header, 0, sizeof header), sizeof header);
    EXPECT_EQ(header[0] | (header[1] << 8), 0x1b36);
    EXPECT_EQ(header[2] | (header[3] << 8), 0x0004);
    EXPECT_EQ(header[0x3C], 11) << "the interrupt line as Linux numbers it";
    uint8_t line = 0;
    ASSERT_EQ(m.pciConfigRead(0, 4, &line, 0x3C, 1), 1u);
    EXPECT_EQ(line, 11);

    struct Case {
        uint32_t bus, slot, got;
    };
    for (const Case& c : {Case{0, 5, 2}, Case{0, 4 | (1 << 5), 2}, Case{1, 0, 2}, Case{2, 0, 64}, Case{3, 0, 0}}) {
        std::memset(header, 0, sizeof header);
        EXPECT_EQ(m.pciConfigRead(c.bus, c.slot, header, 0, sizeof header), c.got) << c.bus << "/" << c.slot;
        if (c.got == 2) {
            EXPECT_EQ(header[0] & header[1], 0xFF) << "an empty slot reads as all ones";
        }
    }
}

TEST_F(FakeSysfs, ABoardBoundElsewhereGetsOneLineWithTheCommandsThatBindIt) {
    function("0000:00:04.0", 0x1b36, 0x0004, 11, "serial");
    function("0000:00:05.0", 0x1b36, 0x0003, 10);
    function("0000:00:06.0", 0x1b36, 0x0002, 9, "uio_pci_generic", "uio0");
    function("0000:00:07.0", 0x8086, 0x100e, 11, "e1000");
    host::HardwareMachine m(root_, root_ + "/dev");
    auto lines = host::BoardsToBind(m.functions(), [](const host::PciFunction& f) {
        return f.vendor == 0x1b36 && f.deviceId >= 0x0002 && f.deviceId <= 0x0004;
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "board 1b36:0004 at 0000:00:04.0 is bound to serial: hand it to uio_pci_generic with "
              "echo 0000:00:04.0 > /sys/bus/pci/devices/0000:00:04.0/driver/unbind; "
              "echo 1b36 0004 > /sys/bus/pci/drivers/uio_pci_generic/new_id");
    EXPECT_EQ(lines[1].find("driver/unbind"), std::string::npos) << "nothing to unbind: " << lines[1];
    EXPECT_NE(lines[1].find("0000:00:05.0 is bound to no driver"), std::string::npos) << lines[1];
}

// The thread's scheduler state, from /proc ('S' while it sleeps in a wait).
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST_F(FakeSysfs, AWaitEndsWhenCancelledWhetherAlreadyAsleepOrNot) {
    function("0000:00:04.0", 0x1b36, 0x0004, 11, "serial");
    host::HardwareMachine m(root_, root_ + "/dev");
    std::atomic<bool> cancelled{true};
    EXPECT_FALSE(m.waitIrq(11, &cancelled)) << "cancelled before it waits";

    // Asleep in its wait first: only the wake-up can end it.
    cancelled = false;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false}, result{true};
    std::thread waiter([&] {
        tid = gettid();
        result = m.waitIrq(11, &cancelled);
        returned = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((tid == 0 || ThreadState(tid) != 'S') && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ThreadState(tid), 'S') << "the waiter never went to sleep";
    EXPECT_FALSE(returned) << "nothing fired and nothing cancelled it";
    cancelled = true;
    m.wakeIrqWaiters();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(returned);
    if (!returned) {
        m.wakeIrqWaiters();
    }
    waiter.join();
    EXPECT_FALSE(result);
}

// Byte `offset` of a function's configuration space, read or changed.
uint8_t ConfigByte(const std::string& root, const std::string& address, int offset) {
    std::ifstream in(root + "/bus/pci/devices/" + address + "/config", std::ios::binary);
    in.seekg(offset);
    return static_cast<uint8_t>(in.get());
}
void SetConfigByte(const std::string& root, const std::string& address, int offset, uint8_t value) {
    std::fstream io(root + "/bus/pci/devices/" + address + "/config", std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(offset);
    io.put(static_cast<char>(value));
}

// Runs one waitIrq on a thread; `whileAsleep` runs once it sleeps (or at
// once if it returned first). Returns what the wait returned.
bool WaitOnce(host::HardwareMachine& m, uint32_t irq, const std::function<void()>& whileAsleep) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false}, result{false}, cancelled{false};
    std::thread waiter([&] {
        tid = gettid();
        result = m.waitIrq(irq, &cancelled);
        returned = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned && (tid == 0 || ThreadState(tid) != 'S') && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    whileAsleep();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!returned) {
        cancelled = true;
        m.wakeIrqWaiters();
    }
    waiter.join();
    return result;
}

// uio_pci_generic masks INTx with the command register's disable bit: a
// wait lets the next interrupt through by clearing it, unless the function
// asserts INTx already, when it is served at once and stays masked.
TEST_F(FakeSysfs, AWaitReArmsInterruptsAsUioPciGenericExpects) {
    const std::string at = "0000:00:04.0";
    function(at, 0x1b36, 0x0004, 11, "uio_pci_generic", "uio0");
    struct Case {
        const char* what;
        uint8_t status;     // byte 6: bit 3, INTx asserted
        bool servedAtOnce;
        uint8_t commandAfter;  // byte 5: bit 2, INTx disabled
    };
    for (const Case& c : {Case{"masked and quiet: unmasked, then it waits", 0x00, false, 0x00},
                          Case{"masked and asserting: served at once, still masked", 0x08, true, 0x04}}) {
        SCOPED_TRACE(c.what);
        SetConfigByte(root_, at, 5, 0x04);
        SetConfigByte(root_, at, 6, c.status);
        host::HardwareMachine m(root_, root_ + "/dev");
        uint8_t commandWhileAsleep = 0xFF;
        bool result = WaitOnce(m, 11, [&] {
            commandWhileAsleep = ConfigByte(root_, at, 5);
            SetConfigByte(root_, at, 6, 0x08);  // the board asserts: the look serves it
        });
        EXPECT_TRUE(result);
        EXPECT_EQ(commandWhileAsleep, c.commandAfter);
        EXPECT_EQ(ConfigByte(root_, at, 4), 0x00) << "the command register's low byte kept";
    }
}

// A UIO device that delivers nothing: each interrupt the board asserts is
// still served by the wait's own look, and after kMissedToReport of them
// in a row the loss is reported, once.
TEST_F(FakeSysfs, AnInterruptTheUioDeviceNeverDeliversIsReported) {
    const std::string at = "0000:00:04.0";
    function(at, 0x1b36, 0x0004, 11, "uio_pci_generic", "uio0");  // no /dev/uio0 behind it
    host::HardwareMachine m(root_, root_ + "/dev");
    std::vector<std::string> reports;
    m.onInterruptLost([&](const std::string& text) { reports.push_back(text); });
    for (int n = 0; n < host::HardwareMachine::kMissedToReport + 2; ++n) {
        SetConfigByte(root_, at, 6, 0x00);  // the last service cleared it
        EXPECT_TRUE(WaitOnce(m, 11, [&] { SetConfigByte(root_, at, 6, 0x08); })) << "interrupt " << n;
        EXPECT_EQ(reports.size(), n + 1 >= host::HardwareMachine::kMissedToReport ? 1u : 0u) << "interrupt " << n;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("IRQ 11: the interrupt did not arrive"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("/dev/uio0"), std::string::npos) << reports[0];
}

}  // namespace
