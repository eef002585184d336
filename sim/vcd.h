// A capture of one port's pins as an IEEE 1364 Value Change Dump: tx, rx,
// rts, cts, dtr, dsr, dcd and ri in one scope, on the machine's clock with
// a 10 ns timescale. tx and rx are line levels (1 mark, 0 space); the modem
// lines are 1 while asserted.
//
// Frames are known when they start, and a pty or socket far end hands its
// characters over when they end, so changes are gathered and written in
// time order a little behind the newest one. The file holds whole lines
// only: it is valid however it ends, and finish() writes the rest. Past
// the size limit the capture stops with one message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "sim/uart.h"

namespace sim {

class VcdCapture : public Probe {
public:
    // Creates (or truncates) `path`; null with the reason in *error.
    static std::unique_ptr<VcdCapture> Open(const std::string& path, const std::string& scope,
                                            uint64_t limitBytes, std::string* error);
    // Takes over `file`, already open for writing at `path`.
    static std::unique_ptr<VcdCapture> Adopt(std::FILE* file, const std::string& path, const std::string& scope,
                                             uint64_t limitBytes);
    ~VcdCapture() override;
    VcdCapture(const VcdCapture&) = delete;
    VcdCapture& operator=(const VcdCapture&) = delete;

    // Writes everything gathered and a last timestamp at `now`, then closes
    // the file. Nothing is recorded after it.
    void finish(uint64_t now);
    bool limitReached() const { return stopped_; }
    // A write failed (the message was printed); the file is incomplete.
    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }

    void txFrame(uint64_t start, uint64_t end, const LineChar& c) override;
    void txBreak(uint64_t t, bool on) override;
    void rxFrame(uint64_t start, uint64_t end, const LineChar& c) override;
    void rxBreak(uint64_t t, bool on) override;
    void outputs(uint64_t t, bool rts, bool dtr) override;
    void inputs(uint64_t t, bool cts, bool dsr, bool ri, bool dcd) override;

    enum Signal { kTx, kRx, kRts, kCts, kDtr, kDsr, kDcd, kRi, kSignals };

private:
    VcdCapture(std::FILE* file, std::string path, uint64_t limit);
    void header(const std::string& scope);
    void frame(int signal, uint64_t start, uint64_t end, const LineChar& c);
    void lineBreak(int signal, uint64_t t, bool on);
    void change(uint64_t t, int signal, int value);
    // Writes the changes due by the newest moment seen, less a margin for
    // frames reported as they end.
    void settle(uint64_t t);
    void writeUpTo(uint64_t t);
    bool put(const std::string& text);
    void drain();

    std::FILE* file_;
    std::string path_;
    uint64_t limit_;
    uint64_t size_ = 0;
    std::string buffer_;
    bool stopped_ = false;
    bool finished_ = false;
    bool failed_ = false;
    void writeFailed();
    // Pending changes by time; equal times keep their order.
    std::multimap<uint64_t, std::pair<int, int>> pending_;
    uint64_t newest_ = 0;
    uint64_t margin_ = 0;        // the longest frame seen, twice
    uint64_t writtenUpTo_ = 0;   // the last timestamp written (in ns)
    bool timeWritten_ = false;
    int value_[kSignals];
};

}  // namespace sim
