#pragma once
// A whole file as text (a /proc file, a child's log), or none when it cannot be opened.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace pordavix::bench {

inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pordavix::bench
