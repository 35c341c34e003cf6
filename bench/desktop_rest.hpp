#pragma once
// The desktop program at rest: the real `pordavix` (its web and network processes and its
// watchdog) on a private virtual display and session bus, with its own HOME and runtime folder,
// with the window hidden, shown with a still page, and closed to the tray again; and beside it
// the floor, a bare WebKitGTK window showing a still page (bench/webkit_floor.cpp), on the same
// display. For every phase: CPU time and wake-ups per second of the whole process tree, summed
// over its threads (threads that end during the span count up to their last reading), and its
// proportional set size.
//
// The measuring runs in a process of its own (this executable with --desktop-rest) inside a
// private network namespace, so that the program's mDNS announcement and anything else it sends
// stays on this machine; it writes its figures as JSON for the report.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pordavix::bench {

struct DesktopRestOptions {
  std::string program;          // the pordavix executable
  std::string floor;            // the webkit_floor executable
  std::filesystem::path root;   // the source tree: tools/pordavix-platform and its scene
  std::string version;          // the program's version (so that it starts hidden)
  std::chrono::milliseconds settle{10'000};  // before each span: start-up, the page's first refresh
  std::chrono::milliseconds span{30'000};    // each measured span
  bool smoke = false;
};

// Runs the phases (the entry of --desktop-rest, inside the namespace) and writes the figures to
// out_json. Returns the process's exit code; what went wrong is on standard error.
int run_desktop_rest(const DesktopRestOptions& options, const std::filesystem::path& folder,
                     const std::filesystem::path& out_json);

// Starts this executable with --desktop-rest in a private network namespace and returns its
// figures, or why there are none.
[[nodiscard]] std::expected<nlohmann::json, std::string> measure_desktop_rest(const DesktopRestOptions& options,
                                                                              const std::filesystem::path& folder);

// The arguments of --desktop-rest and their parsing, shared by both sides.
[[nodiscard]] std::vector<std::string> desktop_rest_arguments(const DesktopRestOptions& options,
                                                              const std::filesystem::path& folder,
                                                              const std::filesystem::path& out_json);

// The report's section on the figures: a table beside the floor, and how each was taken.
struct DesktopRow {
  std::string what;
  std::string target;
  std::string measured;
  std::string floor;
  std::string ratio;
  std::optional<bool> met;
};
struct DesktopSection {
  std::vector<DesktopRow> rows;
  std::vector<std::string> details;
};
[[nodiscard]] DesktopSection desktop_section(const nlohmann::json& figures, bool smoke);

}  // namespace pordavix::bench
