/*
 * Keeps window positions by label in a mutex-guarded map. load fills the map from the JSON file,
 * set_position changes it, and save writes it back whole. Because the map is ordered, the saved
 * file lists labels sorted.
 */
#include "desktop/shell/window_state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/shell/shell_paths.hpp"

namespace pordavix::desktop {

namespace {

std::optional<int> as_int(const nlohmann::json& j) {
  // Floats and non-numbers are refused. JSON may hold a non-negative integer as unsigned, hence
  // two range checks; for example, 3000000000 gives none.
  if (!j.is_number_integer()) return std::nullopt;
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(v);
  }
  const auto v = j.get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

WindowStateStore::WindowStateStore(std::string file) : file_(std::move(file)) {}

void WindowStateStore::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  const auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return;
  std::lock_guard lock(mutex_);
  // Entries are merged into the known positions, which load never clears.
  for (const auto& [label, value] : j.items()) {
    if (!value.is_object() || !value.contains("x") || !value.contains("y")) continue;
    const auto x = as_int(value["x"]);
    const auto y = as_int(value["y"]);
    if (x && y) positions_[label] = SavedPosition{*x, *y};
  }
}

std::optional<SavedPosition> WindowStateStore::position(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = positions_.find(label);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::set_position(std::string_view label, SavedPosition p) {
  std::lock_guard lock(mutex_);
  positions_.insert_or_assign(std::string(label), p);
}

std::expected<void, std::string> WindowStateStore::save() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(mutex_);
    // The map is copied into JSON under the lock, so the file write below runs without holding it.
    for (const auto& [label, p] : positions_) j[label] = {{"x", p.x}, {"y", p.y}};
  }
  const auto slash = file_.rfind('/');
  // A slash at position 0 ("/x.json") or no slash at all skips folder creation.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = make_folders(file_.substr(0, slash)); !r) return r;
  }
  return write_file_atomically(file_, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace pordavix::desktop
