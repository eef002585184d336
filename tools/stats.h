// quillmar stats and quillmar metrics: what the driver counted on each port,
// as a table, as JSON, and in the Prometheus/OpenMetrics text format (on
// stdout, over HTTP for a scraper, or into a node exporter's text file).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace qmcli {

struct StatsOptions {
    std::vector<std::string> ports;
    bool json = false;
    bool watch = false;
    bool reset = false;
    bool sinceReset = false;
};
void AddStatsOptions(CLI::App* stats, StatsOptions* o);
int Stats(const StatsOptions& o);

struct MetricsOptions {
    std::string listen;    // [HOST:]PORT
    std::string textfile;  // PATH
    std::vector<std::string> allow;  // ADDRESS[/BITS] of scrapers beyond this machine
};
void AddMetricsOptions(CLI::App* metrics, MetricsOptions* o);
int Metrics(const MetricsOptions& o);

// "overrun 0, parity 2, framing 0, break 1" for status; "" without counters.
std::string CounterLines(const std::string& device);
// The sum of the line errors counted on a port (-1 when unknown).
long long ErrorCount(const std::string& device);

}  // namespace qmcli
