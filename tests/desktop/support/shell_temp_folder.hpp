#pragma once
// A temporary folder for the shell's tests, removed with its contents afterwards.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pordavix::desktop::test_support {

class ShellTempFolder {
 public:
  ShellTempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~ShellTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ShellTempFolder(const ShellTempFolder&) = delete;
  ShellTempFolder& operator=(const ShellTempFolder&) = delete;
  [[nodiscard]] std::string path() const { return path_.string(); }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace pordavix::desktop::test_support
