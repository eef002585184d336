// The one stop flag of a program that runs until Ctrl-C or SIGTERM: the
// signals only set it, and the program's loops look at it.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace qmcli {

inline std::atomic<bool> g_stop{false};

inline void OnStopSignal(int) { g_stop = true; }

// From now on these signals set g_stop (and end no system call early:
// the loops wake on their own within their poll intervals).
inline void CatchStopSignals(std::initializer_list<int> signals = {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    for (int sig : signals) sigaction(sig, &sa, nullptr);
}

}  // namespace qmcli
