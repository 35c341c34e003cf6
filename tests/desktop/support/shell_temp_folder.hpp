#pragma once
// A temporary folder for the shell's tests, removed with its contents afterwards.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace pordavix::desktop::test_support {

// The shell's tests pass folder paths as strings.
class ShellTempFolder {
 public:
  [[nodiscard]] std::string path() const { return dir_.path().string(); }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  pordavix::test::TempDir dir_{"shell-test"};
};

inline std::string read_text(const std::string& path) { return pordavix::test::read_file(path); }

inline void write_text(const std::string& path, const std::string& text) { pordavix::test::write_file(path, text); }

}  // namespace pordavix::desktop::test_support
