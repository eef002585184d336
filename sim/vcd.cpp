/*
 * Turns a port's pin activity into a Value Change Dump text file. The probe callbacks for frames,
 * breaks and modem lines queue timed changes in pending_. settle then writes, in time order, only
 * the changes older than the newest time seen minus margin_, so frames reported late can still
 * slot in before them. writeUpTo turns each real change into VCD text, which put counts against
 * the size limit and buffers until drain writes it out. finish, or the destructor, writes the
 * rest, adds a closing stamp and closes the file.
 */
#include "sim/vcd.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

#include "sim/sampler.h"

namespace sim {

namespace {

constexpr uint64_t kUnitNs = 10;  // the timescale
constexpr size_t kChunk = 64 * 1024;
// Listed in Signal enum order, so kNames[kRi] is "ri".
const char* const kNames[VcdCapture::kSignals] = {"tx", "rx", "rts", "cts", "dtr", "dsr", "dcd", "ri"};

// Signal 0 gets '!' and each later signal the next character, so kRi (7) gets '('.
char Id(int signal) { return static_cast<char>('!' + signal); }

}  // namespace

std::unique_ptr<VcdCapture> VcdCapture::Open(const std::string& path, const std::string& scope,
                                             uint64_t limitBytes, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        *error = fmt::format("cannot write {}: {}", path, std::strerror(errno));
        return nullptr;
    }
    return Adopt(f, path, scope, limitBytes);
}

std::unique_ptr<VcdCapture> VcdCapture::Adopt(std::FILE* file, const std::string& path, const std::string& scope,
                                              uint64_t limitBytes) {
    std::unique_ptr<VcdCapture> c(new VcdCapture(file, path, limitBytes));
    c->header(scope);
    return c;
}

VcdCapture::VcdCapture(std::FILE* file, std::string path, uint64_t limit)
    : file_(file), path_(std::move(path)), limit_(limit) {
    // -1 means no level written yet; the first stamp in writeUpTo replaces it.
    for (int& v : value_) v = -1;
}

VcdCapture::~VcdCapture() {
    if (!finished_) finish(writtenUpTo_);
}

void VcdCapture::header(const std::string& scope) {
    std::string h = "$date simulated machine $end\n$version quillmard $end\n$timescale 10ns $end\n";
    h += fmt::format("$scope module {} $end\n", scope);
    for (int s = 0; s < kSignals; ++s) h += fmt::format("$var wire 1 {} {} $end\n", Id(s), kNames[s]);
    h += "$upscope $end\n$enddefinitions $end\n";
    put(h);
}

bool VcdCapture::put(const std::string& text) {
    if (stopped_) return false;
    // Text that would cross the limit is dropped whole, so the file ends on a complete line. For
    // example, with size_ 990 and limit 1000, a 12-byte text stops the capture.
    if (size_ + text.size() > limit_) {
        stopped_ = true;
        fmt::print(stderr,
                   "quillmard: capture {} stopped at its size limit ({} bytes, --capture-limit); "
                   "the file holds everything up to there\n",
                   path_, limit_);
        return false;
    }
    size_ += text.size();
    buffer_ += text;
    // Output reaches the file in chunks of at least 64 KiB, or in whatever finish drains.
    if (buffer_.size() >= kChunk) drain();
    return true;
}

void VcdCapture::drain() {
    if (!buffer_.empty() && file_ && !failed_ &&
        (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size() || std::fflush(file_) != 0)) {
        writeFailed();
    }
    // Cleared even after a failure; once failed_ is set, later drains discard their text.
    buffer_.clear();
}

void VcdCapture::writeFailed() {
    failed_ = stopped_ = true;
    fmt::print(stderr, "quillmard: capture {}: cannot write: {}; the capture is incomplete\n", path_,
               std::strerror(errno));
}

void VcdCapture::change(uint64_t t, int signal, int value) {
    if (finished_ || stopped_) return;
    pending_.emplace(t, std::make_pair(signal, value));
}

void VcdCapture::frame(int signal, uint64_t start, uint64_t end, const LineChar& c) {
    if (c.bitNs <= 0) return;  // unpaced: no timing to show
    // Start bit, data bits, and one parity bit when parity's low bit is set. The loop's extra k is
    // the stop bit: 8 data bits with no parity gives bits 9 and ten levels.
    int bits = 1 + c.dataBits + (c.parity & 1);
    for (int k = 0; k <= bits; ++k) {
        uint64_t t = start + static_cast<uint64_t>(k * c.bitNs);
        // A frame whose end comes early loses the bits that would fall at or after end.
        if (t >= end) break;
        change(t, signal, FrameLevel(c, k * c.bitNs + c.bitNs / 2));
    }
    // A later change can be reported up to a frame's length late, so holding back twice the
    // longest frame keeps writes in order.
    margin_ = std::max(margin_, 2 * (end - start));
    settle(start);
}

void VcdCapture::lineBreak(int signal, uint64_t t, bool on) {
    if (on) {
        // A break cuts the frame being sent: its later bits never happen.
        for (auto it = pending_.lower_bound(t); it != pending_.end();) {
            // Only this signal's changes at or after t are removed; the other pins keep theirs.
            if (it->second.first == signal) it = pending_.erase(it);
            else ++it;
        }
    }
    // A break holds the line at 0 (space); its end returns the line to mark.
    change(t, signal, on ? 0 : 1);
    settle(t);
}

void VcdCapture::txFrame(uint64_t start, uint64_t end, const LineChar& c) { frame(kTx, start, end, c); }
void VcdCapture::rxFrame(uint64_t start, uint64_t end, const LineChar& c) { frame(kRx, start, end, c); }
void VcdCapture::txBreak(uint64_t t, bool on) { lineBreak(kTx, t, on); }
void VcdCapture::rxBreak(uint64_t t, bool on) { lineBreak(kRx, t, on); }

void VcdCapture::outputs(uint64_t t, bool rts, bool dtr) {
    change(t, kRts, rts);
    change(t, kDtr, dtr);
    settle(t);
}

void VcdCapture::inputs(uint64_t t, bool cts, bool dsr, bool ri, bool dcd) {
    change(t, kCts, cts);
    change(t, kDsr, dsr);
    change(t, kRi, ri);
    change(t, kDcd, dcd);
    settle(t);
}

void VcdCapture::settle(uint64_t t) {
    newest_ = std::max(newest_, t);
    // Nothing is written until newest_ passes margin_. For example, with newest_ 5000 and margin_
    // 2000, changes up to 3000 are written.
    if (newest_ > margin_) writeUpTo(newest_ - margin_);
}

void VcdCapture::writeUpTo(uint64_t t) {
    while (!pending_.empty() && pending_.begin()->first <= t && !stopped_) {
        auto it = pending_.begin();
        // Never back in time: a change reported late joins the last stamp.
        uint64_t when = std::max(it->first, writtenUpTo_);
        auto [signal, value] = it->second;
        pending_.erase(it);
        // A repeated level writes nothing. Before the first stamp every value_ is -1, so the first
        // change is never skipped.
        if (value_[signal] == value) continue;
        std::string text;
        if (!timeWritten_) {
            // The first stamp carries every signal's starting value; those
            // not reported yet start at their idle level.
            text = fmt::format("#{}\n$dumpvars\n", when / kUnitNs);
            for (int s = 0; s < kSignals; ++s) {
                // tx and rx idle at mark (1), the modem lines at deasserted (0).
                if (value_[s] < 0) value_[s] = (s == kTx || s == kRx) ? 1 : 0;
                if (s != signal) text += fmt::format("{}{}\n", value_[s], Id(s));
            }
            text += fmt::format("{}{}\n$end\n", value, Id(signal));
        } else if (when / kUnitNs != writtenUpTo_ / kUnitNs) {
            text = fmt::format("#{}\n{}{}\n", when / kUnitNs, value, Id(signal));
        } else {
            text = fmt::format("{}{}\n", value, Id(signal));
        }
        // The level is recorded only once its text was taken, so value_ matches the file.
        if (!put(text)) return;
        timeWritten_ = true;
        writtenUpTo_ = when;
        value_[signal] = value;
    }
}

void VcdCapture::finish(uint64_t now) {
    if (finished_) return;
    writeUpTo(UINT64_MAX);
    // Ends the file at now when now lies in a later 10 ns unit than the last change.
    if (timeWritten_ && now / kUnitNs > writtenUpTo_ / kUnitNs) put(fmt::format("#{}\n", now / kUnitNs));
    finished_ = true;
    drain();
    // A close error is reported only when no write has failed already.
    if (file_ && std::fclose(file_) != 0 && !failed_) writeFailed();
    file_ = nullptr;
    pending_.clear();
}

}  // namespace sim
