// Devices on an RS-485 pair (--device NAME=...): a Modbus RTU slave, and a
// pty through which an ordinary Linux program is a drop.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include "common/line_settings.h"
#include "common/output_file.h"
#include "sim/machine.h"
#include "sim/rs485_bus.h"
#include "sim/bus_devices.h"
#include "sim/stream_end.h"

namespace sim {

// Computes the Modbus RTU CRC bit by bit, least significant bit first, from a start value of
// 0xFFFF. answer() checks a frame by comparing the CRC of all but its last two bytes with those
// two bytes read low byte first, and it appends its own reply CRC in the same order.
uint16_t ModbusCrc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

namespace {

// What a drop with framing `mine` reads from frame c: the character whole
// where the two agree (rate within 1 %), else what its receiver samples.
Decoded Read(const LineChar& c, const LineChar& mine) {
    // The drops agree when data bits and parity match and the sender's bit time is within 1 % of
    // this drop's. For example, a mine.bitNs of 52083 accepts bit times from about 51562 to 52604.
    bool agree = c.dataBits == mine.dataBits && c.parity == mine.parity &&
                 std::fabs(c.bitNs - mine.bitNs) <= 0.01 * mine.bitNs;
    if (agree) return {c.value, false, false, false};
    // Otherwise DecodeChar gives what a receiver at this drop's framing samples, and the caller
    // decides from its error flags whether to keep the byte.
    return DecodeChar(c, mine.dataBits, mine.parity, mine.bitNs);
}

// A Modbus RTU slave: frames end at 3.5 character times of silence (1.75 ms
// above 19200 bit/s), a frame with a bad CRC or a line error is ignored,
// functions 3 and 4 (read), 6 (write one) and 16 (write several) on a bank
// of 10000 registers (register i starts as i), an exception reply for
// anything else, and the reply after a set delay. Broadcasts (address 0)
// are written and not answered.
class ModbusDevice : public Backend, public BusDrop {
public:
    static constexpr size_t kRegisters = 10000;

    ModbusDevice(Rs485Bus* bus, int address, const qm::LineSettings& s, uint64_t delayNs)
        : bus_(bus), address_(address), settings_(s), frame_(FrameOf(s, 0)), delayNs_(delayNs), regs_(kRegisters) {
        for (size_t i = 0; i < kRegisters; ++i) regs_[i] = static_cast<uint16_t>(i);
        charNs_ = FrameNs(frame_);
        // Above 19200 bit/s the end-of-frame silence is a fixed 1.75 ms. At or below that rate it
        // is 3.5 character times: if a character takes 1,145,833 ns, the silence is 4,010,417 ns.
        silenceNs_ = s.baudRate > 19200 ? 1'750'000 : static_cast<uint64_t>(std::llround(3.5 * charNs_));
        bus_->join(this);
    }
    int address() const { return address_; }

    // Each character from another drop is appended to the frame being gathered, and the frame's
    // end moves to one silence after this character's end. So a frame is answered only after the
    // pair has been quiet that long. A line error, or a 257th byte, marks the whole frame bad, and
    // bytes past 256 are discarded.
    void hear(uint64_t, uint64_t end, const LineChar& c, const BusDrop* from) override {
        if (from == this) return;
        Decoded d = Read(c, frame_);
        if (d.parityError || d.framingError || d.breakInterrupt) bad_ = true;
        if (in_.size() < 256) in_.push_back(d.value);
        else bad_ = true;
        frameDue_ = end + silenceNs_;
    }
    // A garbled stretch spoils the frame being gathered and restarts the silence from its end. The
    // exception is when this device drove and has gathered nothing: that collision was its own
    // reply, so no bad mark is left to spoil the next request.
    void hearGarbled(const std::vector<std::pair<uint64_t, uint64_t>>&, uint64_t, uint64_t to, bool drove) override {
        if (drove && in_.empty()) return;  // our own reply collided: the master hears the damage
        bad_ = true;
        frameDue_ = to + silenceNs_;
    }
    bool isPort() const override { return false; }

    uint64_t nextEvent() const override { return std::min(frameDue_, nextTx_); }
    // A finished frame is handled first when it is due no later than the next reply character, and
    // answering may set nextTx_. Each call does at most one action and returns true only when it
    // did one.
    bool step(uint64_t now) override {
        if (frameDue_ <= now && frameDue_ <= nextTx_) {
            uint64_t t = frameDue_;
            frameDue_ = kNever;
            answer(t);
            return true;
        }
        if (nextTx_ <= now) {
            // Reply characters go out back to back: each is driven for one character time from
            // nextTx_, and the next starts at its end until out_ is used up.
            uint64_t end = nextTx_ + charNs_;
            bus_->drive(this, nextTx_, end, FrameOf(settings_, out_[outAt_]));
            nextTx_ = ++outAt_ < out_.size() ? end : kNever;
            return true;
        }
        return false;
    }
    bool hasEvents() const override { return true; }
    std::string describe() const override {
        return "modbus:" + std::to_string(address_) + ":" + settings_.text() + " on " + bus_->name();
    }

private:
    // The gathered bytes and the bad mark are taken and cleared first, so the next frame starts
    // empty whatever this frame's outcome.
    void answer(uint64_t t) {
        std::vector<uint8_t> q;
        q.swap(in_);
        bool bad = bad_;
        bad_ = false;
        size_t n = q.size();
        // A frame shorter than address, function and CRC, marked bad, or failing its CRC gets no
        // reply and changes nothing.
        if (bad || n < 4 || ModbusCrc16(q.data(), n - 2) != (q[n - 2] | (q[n - 1] << 8))) return;  // not for anyone
        int to = q[0];
        // Frames for another address are dropped, while address 0 is processed as a broadcast.
        if (to != address_ && to != 0) return;
        std::vector<uint8_t> r = {q[0], q[1]};
        // word reads a big-endian 16-bit value at a byte offset. fail replaces the reply with the
        // address, the function with its top bit set, and the exception code.
        auto word = [&](size_t at) { return static_cast<unsigned>((q[at] << 8) | q[at + 1]); };
        auto fail = [&](uint8_t code) { r = {q[0], static_cast<uint8_t>(q[1] | 0x80), code}; };
        switch (q[1]) {
            case 3:
            case 4: {
                // A read request must be exactly 8 bytes, or it is ignored. The range check is
                // start + count > 10000: start 9990 with count 10 is answered with 20 data bytes,
                // while count 11 gets exception 2.
                if (n != 8) return;
                unsigned start = word(2), count = word(4);
                if (count < 1 || count > 125) fail(3);
                else if (start + count > kRegisters) fail(2);
                else {
                    // The byte count is twice the register count, at most 250 for 125 registers,
                    // so it fits the single byte.
                    r.push_back(static_cast<uint8_t>(2 * count));
                    for (unsigned i = 0; i < count; ++i) {
                        r.push_back(static_cast<uint8_t>(regs_[start + i] >> 8));
                        r.push_back(static_cast<uint8_t>(regs_[start + i]));
                    }
                }
                break;
            }
            case 6: {
                if (n != 8) return;
                unsigned reg = word(2);
                if (reg >= kRegisters) fail(2);
                else {
                    regs_[reg] = static_cast<uint16_t>(word(4));
                    // A write of one register is answered by echoing the address, function,
                    // register and value; the CRC is added below.
                    r.assign(q.begin(), q.begin() + 6);
                }
                break;
            }
            case 16: {
                if (n < 9) return;
                unsigned start = word(2), count = word(4), bytes = q[6];
                // The byte count in q[6] must be twice the register count, and the frame must be 9
                // plus that long. For example, two registers need q[6] == 4 and 13 bytes, with
                // values from byte 7.
                if (count < 1 || count > 123 || bytes != 2 * count || n != 9 + bytes) fail(3);
                else if (start + count > kRegisters) fail(2);
                else {
                    for (unsigned i = 0; i < count; ++i) regs_[start + i] = static_cast<uint16_t>(word(7 + 2 * i));
                    r.assign(q.begin(), q.begin() + 6);
                }
                break;
            }
            default:
                fail(1);
                break;
        }
        // A broadcast has already written any registers by now, and it returns before any reply,
        // including an exception.
        if (to == 0) return;  // a broadcast: done, not answered
        uint16_t crc = ModbusCrc16(r.data(), r.size());
        r.push_back(static_cast<uint8_t>(crc));
        r.push_back(static_cast<uint8_t>(crc >> 8));
        out_ = std::move(r);
        outAt_ = 0;
        // The first reply character is due delayNs_ after the moment the request frame was taken
        // as ended.
        nextTx_ = t + delayNs_;
    }

    Rs485Bus* bus_;
    int address_;
    qm::LineSettings settings_;
    LineChar frame_;
    uint64_t delayNs_, charNs_ = 0, silenceNs_ = 0;
    std::vector<uint16_t> regs_;
    std::vector<uint8_t> in_, out_;
    size_t outAt_ = 0;
    bool bad_ = false;
    uint64_t frameDue_ = kNever, nextTx_ = kNever;
};

// A pty on the pair: what a program writes to it is driven onto the pair,
// a character at a time at the drop's own framing, as soon as nobody else
// drives it; what the pair carries reaches the program as its receiver
// reads it (characters with line errors are dropped, and counted), a burst
// at a time once the pair has been silent for 1.5 character times. A
// thread of its own moves the bytes between the pty and the machine.
class PtyDrop : public Backend, public BusDrop {
public:
    PtyDrop(Machine* m, Rs485Bus* bus, const qm::LineSettings& s) : m_(m), bus_(bus), settings_(s), frame_(FrameOf(s, 0)) {
        charNs_ = FrameNs(frame_);
        // A burst is handed to the program after 1.5 character times of silence, shorter than the
        // Modbus device's 3.5.
        silenceNs_ = static_cast<uint64_t>(std::llround(1.5 * charNs_));
        bus_->join(this);
    }
    // Writing to the wake pipe makes the thread's poll return at once instead of after its 100 ms
    // time-out. The thread is joined before the descriptors it uses are closed.
    ~PtyDrop() override {
        stop_ = true;
        if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        removeFiles();
        for (int fd : {master_, slave_, wake_[0], wake_[1]}) {
            if (fd >= 0) close(fd);
        }
    }

    // The pipe is made before the pty and the thread starts last. On a failure, descriptors
    // already stored here are closed by the destructor.
    bool open(const std::string& link, std::string* error) {
        LinkedPty pty;
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            *error = std::string("cannot make a pipe: ") + std::strerror(errno);
            return false;
        }
        if (!OpenLinkedPty(link, &pty, error)) return false;
        master_ = pty.master;
        slave_ = pty.slave;
        path_ = pty.path;
        link_ = pty.link;
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "bus-drop");
            loop();
        });
        return true;
    }

    // Characters with a line error are counted and never reach the program. Good ones gather in
    // burst_ up to kLimit, with the rest counted as dropped, and each one moves the hand-over
    // time.
    void hear(uint64_t, uint64_t end, const LineChar& c, const BusDrop* from) override {
        if (from == this) return;
        Decoded d = Read(c, frame_);
        if (d.parityError || d.framingError || d.breakInterrupt) {
            ++errors_;
            return;
        }
        const uint8_t value = d.value;
        if (burst_.size() < kLimit) burst_.insert(burst_.end(), &value, &value + 1);
        else ++dropped_;
        flushAt_ = end + silenceNs_;
    }
    // A garbled stretch counts as one error and leaves the burst and its hand-over time as they
    // were.
    void hearGarbled(const std::vector<std::pair<uint64_t, uint64_t>>&, uint64_t, uint64_t, bool) override { ++errors_; }
    bool isPort() const override { return false; }

    uint64_t nextEvent() const override { return std::min(nextTx_, flushAt_); }
    bool step(uint64_t now) override {
        if (flushAt_ <= now) {
            // A burst goes to the program once the pair fell silent, as a
            // UART's receive time-out hands it over: a frame in one read.
            flushAt_ = kNever;
            // Only what fits under kLimit in toPty_ moves over. If toPty_ holds 65,000 bytes, a
            // 1,000-byte burst moves 536 and drops 464. The pipe write wakes the thread to pass
            // them on.
            size_t take = std::min(burst_.size(), kLimit - std::min(kLimit, toPty_.size()));
            toPty_.insert(toPty_.end(), burst_.begin(), burst_.begin() + static_cast<std::ptrdiff_t>(take));
            dropped_ += burst_.size() - take;
            burst_.clear();
            (void)!write(wake_[1], "x", 1);
            return true;
        }
        if (nextTx_ > now) return false;
        // With nothing queued, transmitting stops until the thread queues bytes and sets nextTx_
        // again.
        if (fromPty_.empty()) {
            nextTx_ = kNever;
            return true;
        }
        // Each character checks the pair again, so another drop that starts mid-message delays the
        // rest until busyUntil.
        if (!bus_->idleAt(nextTx_)) {  // somebody else took the pair first
            nextTx_ = bus_->busyUntil();
            return true;
        }
        uint64_t end = nextTx_ + charNs_;
        bus_->drive(this, nextTx_, end, FrameOf(settings_, fromPty_.front()));
        fromPty_.pop_front();
        nextTx_ = fromPty_.empty() ? kNever : end;
        return true;
    }
    bool hasEvents() const override { return true; }
    std::string describe() const override {
        return "pty " + path_ + (link_.empty() ? "" : " (" + link_ + ")") + " at " + settings_.text() + " on " + bus_->name();
    }
    uint64_t dropped() const override { return dropped_; }
    void removeFiles() override {
        // The link is removed only when OwnPtyLink confirms it for this pty's path. Clearing it
        // makes a later call, such as the destructor's, do nothing.
        if (!link_.empty() && qm::OwnPtyLink(link_, path_)) unlink(link_.c_str());
        link_.clear();
    }
    void applyAccess() override {
        if (slave_ >= 0) peer::ApplyFileMode(slave_, "", NamespacePolicy());
    }

private:
    static constexpr size_t kLimit = 64 * 1024;

    // Each round takes toPty_ under the machine's lock, then polls the master and the wake pipe
    // for up to 100 ms. Any poll error other than EINTR ends the thread.
    void loop() {
        std::vector<uint8_t> out;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(m_->mutex());
                out.insert(out.end(), toPty_.begin(), toPty_.end());
                toPty_.clear();
            }
            pollfd ps[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (!out.empty()) ps[0].events |= POLLOUT;
            if (poll(ps, 2, 100) < 0 && errno != EINTR) return;
            if (ps[1].revents & POLLIN) {
                char junk[64];
                // The pipe is non-blocking, so this empties it without stalling and poll does not
                // stay ready.
                while (read(wake_[0], junk, sizeof junk) > 0) {
                }
            }
            if (!out.empty() && (ps[0].revents & POLLOUT)) {
                ssize_t n = write(master_, out.data(), out.size());
                // After a partial write, the unwritten rest stays in out for the next round.
                if (n > 0) out.erase(out.begin(), out.begin() + n);
            }
            if (ps[0].revents & POLLIN) {
                uint8_t buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(m_->mutex());
                    size_t take = std::min(static_cast<size_t>(n), kLimit - std::min(kLimit, fromPty_.size()));
                    fromPty_.insert(fromPty_.end(), buf, buf + take);
                    dropped_ += static_cast<size_t>(n) - take;
                    // Only an idle transmitter is scheduled here, at the later of now and the end
                    // of traffic on the pair. A running one picks the new bytes up itself.
                    if (nextTx_ == kNever && !fromPty_.empty()) {
                        nextTx_ = std::max(m_->now(), bus_->busyUntil());
                        m_->changedLocked();
                    }
                }
            }
        }
    }

    Machine* m_;
    Rs485Bus* bus_;
    qm::LineSettings settings_;
    LineChar frame_;
    uint64_t charNs_ = 0, silenceNs_ = 0;
    std::vector<uint8_t> burst_;  // heard since the pair was last silent
    uint64_t flushAt_ = kNever;
    int master_ = -1, slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_, link_;
    std::deque<uint8_t> fromPty_, toPty_;  // guarded by the machine's lock
    uint64_t nextTx_ = kNever;
    uint64_t errors_ = 0, dropped_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool ParseDeviceSettings(const std::string& text, qm::LineSettings* out, std::string* why) {
    // Empty settings text means 19200,8E1.
    auto s = qm::ParseLineSettings(text.empty() ? "19200,8E1" : text, why);
    if (!s) return false;
    *out = *s;
    return true;
}

// The first ':'-separated field of *rest, taken off it.
std::string Field(std::string* rest) {
    // For example, "5:9600,8N1:2" gives "5" and leaves "9600,8N1:2". Without a ':', the whole text
    // is the field and the rest is empty.
    size_t c = rest->find(':');
    std::string f = rest->substr(0, c);
    *rest = c == std::string::npos ? "" : rest->substr(c + 1);
    return f;
}

std::unique_ptr<Backend> MakeModbus(const DeviceContext& c, std::string rest, std::string* error) {
    // Absent fields come back empty, so "modbus:5" takes the default settings and no delay.
    std::string addr = Field(&rest), settingsText = Field(&rest), delay = Field(&rest);
    if (!rest.empty()) {
        *error = "too many fields (modbus:ADDRESS[:SETTINGS[:DELAY_MS]])";
        return nullptr;
    }
    int address = 0;
    // Digits only and at most three of them, so stoi cannot fail. The range check then rejects "0"
    // and "248".
    if (addr.empty() || addr.size() > 3 || addr.find_first_not_of("0123456789") != std::string::npos ||
        (address = std::stoi(addr)) < 1 || address > 247) {
        *error = "the address must be 1 to 247";
        return nullptr;
    }
    qm::LineSettings s;
    if (!ParseDeviceSettings(settingsText, &s, error)) return nullptr;
    double delayMs = 0;
    if (!delay.empty()) {
        char* end = nullptr;
        delayMs = std::strtod(delay.c_str(), &end);
        // strtod must consume the whole field. The negated range test also rejects NaN.
        if (!end || *end || !(delayMs >= 0 && delayMs <= 10000)) {
            *error = "the reply delay is milliseconds, 0 to 10000";
            return nullptr;
        }
    }
    // dynamic_cast picks the Modbus devices out of all drops on the pair, since two of them may
    // not share an address.
    for (BusDrop* d : c.bus->drops()) {
        if (auto* m = dynamic_cast<ModbusDevice*>(d); m && m->address() == address) {
            *error = "the pair " + c.pair + " has a device at address " + addr + " already";
            return nullptr;
        }
    }
    // Milliseconds become rounded nanoseconds: 2.5 gives 2,500,000.
    return std::make_unique<ModbusDevice>(c.bus, address, s, static_cast<uint64_t>(std::llround(delayMs * 1e6)));
}

std::unique_ptr<Backend> MakePtyDrop(const DeviceContext& c, std::string rest, std::string* error) {
    std::string path = Field(&rest);
    qm::LineSettings s;
    // Everything after the path is the settings text, so it is not split again at ':'.
    if (!ParseDeviceSettings(rest, &s, error)) return nullptr;
    auto drop = std::make_unique<PtyDrop>(c.machine, c.bus, s);
    // If the open fails, the drop is destroyed, and its destructor closes whatever was opened.
    if (!drop->open(path, error)) return nullptr;
    return drop;
}

}  // namespace

const std::vector<DeviceKind>& DeviceKinds() {
    // Each entry holds a name, a usage form, help text, whether to announce the device, and its
    // factory. The table is built once, on the first call.
    static const std::vector<DeviceKind> kinds = {
        {"modbus", "modbus:ADDRESS[:SETTINGS[:DELAY_MS]]",
         "a Modbus RTU slave, 19200,8E1 unless given; registers 0-9999 start as i", false, MakeModbus},
        {"pty", "pty:PATH[:SETTINGS]", "a pty for a program on the pair (19200,8E1 unless given)", true,
         MakePtyDrop},
    };
    return kinds;
}

std::string DeviceHelp() {
    std::string out;
    for (const DeviceKind& k : DeviceKinds()) out += "  NAME=" + k.form + "\n      " + k.help + "\n";
    return out;
}

// Returns an empty string on success or an error text. The factory runs under the access lock with
// the named pair from rs485BusLocked, and announced kinds are kept for checkBuses to report.
std::string Machine::addDevice(const std::string& given) {
    std::string forms;
    for (const DeviceKind& k : DeviceKinds()) forms += (forms.empty() ? "NAME=" : " or NAME=") + k.form;
    size_t eq = given.find('=');
    if (eq == std::string::npos || eq == 0) return "--device " + given + ": give " + forms;
    std::string name = given.substr(0, eq), rest = given.substr(eq + 1);
    std::string kind = Field(&rest);
    std::string names;
    for (const DeviceKind& k : DeviceKinds()) {
        names += (names.empty() ? "" : ", ") + k.name;
        if (k.name != kind) continue;
        auto lock = accessLock();
        std::string why;
        auto device = k.make({this, rs485BusLocked(name), name}, rest, &why);
        if (!device) return "--device " + given + ": " + why;
        if (k.announce) devicesShown_.push_back("device on " + name + ": " + device->describe());
        addBackendLocked(std::move(device));
        return "";
    }
    return "--device " + given + ": unknown kind '" + kind + "' (" + names + ")";
}

// Every pair must have at least one port drop, and the first pair without one fails the check. A
// pair with a single drop only gets a note, and the announced devices follow the pair notes.
std::string Machine::checkBuses(std::vector<std::string>* notes) {
    auto lock = accessLock();
    for (const auto& [name, bus] : rs485_) {
        int ports = 0;
        for (const BusDrop* d : bus->drops()) ports += d->isPort() ? 1 : 0;
        if (ports == 0) return "the pair " + name + " has devices but no port: wire one with --line B.P=rs485:" + name;
        if (bus->drops().size() == 1) notes->push_back("the pair " + name + " has one drop only (a lone port)");
    }
    for (const std::string& s : devicesShown_) notes->push_back(s);
    return "";
}

}  // namespace sim
