/*
 * Maps the Windows folder and computer-name variables to this platform's places, reading
 * everything through an Environment so that tests can swap in fixed contents. ProcessEnvironment
 * answers from the real process, and process_environment hands out one static instance of it. Each
 * folder function takes the Windows variable as it is when set. Otherwise it falls back to an XDG
 * variable, or to a default under the home folder, which comes from a non-empty HOME or else the
 * account record.
 */
#include "platform/system/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/text.hpp"
#include "platform/system/private_folder.hpp"

namespace pordavix::platform {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  [[nodiscard]] std::optional<std::string> var(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  [[nodiscard]] std::optional<std::string> account_home() const override {
    // sysconf may give -1 when it has no limit, hence the 16384 fallback. ERANGE means the buffer
    // was too small, so it doubles: 16384, 32768, and so on until 1048576. found stays null when
    // there is no entry or another error.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
      buf.resize(buf.size() * 2);
    if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }

  [[nodiscard]] std::optional<std::string> host_name() const override {
    char buf[256] = {};
    // Passing one byte less keeps the last byte zero, so a truncated name still ends in a NUL.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  }
};

std::optional<std::filesystem::path> home_folder(const Environment& env) {
  // An empty HOME counts as unset and falls through to the account record.
  if (auto home = env.var("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (auto home = env.account_home()) return std::filesystem::path(*home);
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are invalid by
// that specification and ignored), else the default under the home folder.
std::optional<std::filesystem::path> xdg_folder(const Environment& env, std::string_view variable,
                                                const std::filesystem::path& under_home) {
  if (auto v = env.var(variable); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v);
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / under_home;
}

}  // namespace

const Environment& process_environment() {
  // Built once, on first call; later calls return the same object.
  static const ProcessEnvironment env;
  return env;
}

std::optional<std::filesystem::path> local_app_data(const Environment& env) {
  // Unlike the XDG variables, this is not checked for being empty or absolute.
  if (auto v = env.var("LOCALAPPDATA")) return std::filesystem::path(*v);
  return xdg_folder(env, "XDG_STATE_HOME", std::filesystem::path(".local") / "state");
}

std::optional<std::filesystem::path> app_data(const Environment& env) {
  if (auto v = env.var("APPDATA")) return std::filesystem::path(*v);
  return xdg_config_home(env);
}

std::optional<std::filesystem::path> xdg_config_home(const Environment& env) {
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}

std::optional<std::string> computer_name_env(const Environment& env) {
  if (auto v = env.var("COMPUTERNAME")) {
    // A set but invalid COMPUTERNAME gives nothing; it does not fall back to the host name.
    if (!base::utf8_valid(*v)) return std::nullopt;
    return v;
  }
  auto host = env.host_name();
  if (!host || host->empty() || !base::utf8_valid(*host)) return std::nullopt;
  return host;
}

std::optional<std::filesystem::path> temp_dir(const Environment& env) {
  std::filesystem::path base = "/tmp";
  if (auto v = env.var("TMPDIR"); v && !v->empty() && std::filesystem::path(*v).is_absolute()) base = *v;
  // The effective uid keeps users apart, e.g. uid 1000 gives /tmp/pordavix-1000.
  auto folder = base / ("pordavix-" + std::to_string(::geteuid()));
  // Someone else may have put something there first: only our own private folder will do.
  if (!ensure_private_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace pordavix::platform
