// A progress line for long transfers, on a terminal only: bytes, rate and
// time left, redrawn in place a few times a second.
#pragma once

#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace qmcli {

// Draws to stderr only when stderr is a terminal, at most every 200 ms unless forced. A total of 0
// means the size is unknown, shown as ? with an empty bar and --:-- left.
class Progress {
public:
    Progress(const char* verb, size_t total) : verb_(verb), total_(total), start_(std::chrono::steady_clock::now()) {
        show_ = isatty(STDERR_FILENO);
    }
    void update(size_t done, bool force = false) {
        if (!show_) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        double secs = std::chrono::duration<double>(now - start_).count();
        double rate = secs > 0 ? done / secs : 0;
        std::string left = "--:--";
        if (total_ && rate > 0) {
            // Time left is the remaining bytes divided by the average rate since start; for
            // example, 6,000,000 of 10,000,000 bytes at 100,000 B/s leaves 40 s, shown as 0:40.
            int s = static_cast<int>((total_ - done) / rate);
            left = fmt::format("{}:{:02}", s / 60, s % 60);
        }
        int width = 30;
        // Half done fills 15 of the 30 cells.
        int filled = total_ ? static_cast<int>(width * static_cast<double>(done) / total_) : 0;
        fmt::print(stderr, "\r{} [{}{}] {} / {} bytes  {:.1f} kB/s  {} left ", verb_,
                   std::string(filled, '#'), std::string(width - filled, ' '), done,
                   total_ ? std::to_string(total_) : "?", rate / 1000.0, left);
    }
    // Forces a last draw past the 200 ms limit, then ends the line so later output starts on a
    // fresh line.
    void finish(size_t done) {
        if (!show_) return;
        update(done, true);
        fmt::print(stderr, "\n");
    }

private:
    const char* verb_;
    size_t total_;
    // last_ starts at the clock's epoch, so the first update always draws.
    std::chrono::steady_clock::time_point start_, last_;
    bool show_;
};

}  // namespace qmcli
