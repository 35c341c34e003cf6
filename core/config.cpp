#include "core/config.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "platform/system/environment.hpp"

namespace pordavix::core {

namespace fs = std::filesystem;

void serialize_platform_field(std::string& object_text, std::optional<ClientPlatform> platform) {
  if (!object_text.empty() && object_text.back() != '{') object_text += ',';
  object_text += "\"platform\":";
  if (!platform) {
    object_text += "null";
    return;
  }
  // The names need no escapes.
  object_text += '"';
  object_text += client_platform_name(*platform);
  object_text += '"';
}

void serialize_platform_field(nlohmann::ordered_json& object, std::optional<ClientPlatform> platform) {
  if (platform) {
    object["platform"] = std::string(client_platform_name(*platform));
  } else {
    object["platform"] = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// The computer's name

std::string computer_name_from(std::optional<std::string_view> env_value) {
  if (!env_value || !base::utf8_valid(*env_value)) return "My PC";
  return std::string(*env_value);
}

std::string read_os_computer_name() {
  auto name = platform::computer_name_env();
  if (!name) return computer_name_from(std::nullopt);
  return computer_name_from(std::string_view(*name));
}

// ---------------------------------------------------------------------------------------------
// Defaults and small operations

Config Config::defaults() {
  Config c;
  c.device_id = base::uuid_v4();
  c.telemetry_installation_id = base::uuid_v4();
  c.computer_name = read_os_computer_name();
  return c;
}

bool Config::update_last_run_version(std::string_view running_version) {
  const bool changed = last_run_version.has_value() && *last_run_version != running_version;
  last_run_version = std::string(running_version);
  return changed;
}

void Config::upsert_paired_device(PairedDevice device) {
  std::erase_if(paired_devices, [&](const PairedDevice& d) { return d.device_id == device.device_id; });
  paired_devices.push_back(std::move(device));
}

void touch_last_seen(std::vector<PairedDevice>& devices, std::string_view device_id, std::uint64_t now_ms) {
  for (auto& d : devices) {
    if (d.device_id == device_id) {
      d.last_seen = now_ms;
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing: a SAX reader that fills the record directly, so that duplicate keys, number kinds
// and every type rule are checked as the text is read. Values of unknown keys are skipped
// without being built.

namespace {

using json = nlohmann::json;

enum class Field {
  Unknown,
  DeviceId,
  TelemetryInstallationId,
  TelemetryInstallReported,
  ComputerName,
  Port,
  LastAutoPort,
  Autostart,
  BluetoothEnabled,
  BluetoothApprovedDevices,
  UiLanguage,
  LastRunVersion,
  PairedDevices,
};

Field root_field(std::string_view k) {
  if (k == "device_id") return Field::DeviceId;
  if (k == "telemetry_installation_id") return Field::TelemetryInstallationId;
  if (k == "telemetry_install_reported") return Field::TelemetryInstallReported;
  if (k == "computer_name") return Field::ComputerName;
  if (k == "port") return Field::Port;
  if (k == "last_auto_port") return Field::LastAutoPort;
  if (k == "autostart") return Field::Autostart;
  if (k == "bluetooth_enabled") return Field::BluetoothEnabled;
  if (k == "bluetooth_approved_devices") return Field::BluetoothApprovedDevices;
  if (k == "ui_language") return Field::UiLanguage;
  if (k == "last_run_version") return Field::LastRunVersion;
  if (k == "paired_devices") return Field::PairedDevices;
  return Field::Unknown;
}

enum class DevField { Unknown, DeviceId, Name, TokenHash, PairedAt, LastSeen, Platform };

DevField device_field(std::string_view k) {
  if (k == "device_id") return DevField::DeviceId;
  if (k == "name") return DevField::Name;
  if (k == "token_hash") return DevField::TokenHash;
  if (k == "paired_at") return DevField::PairedAt;
  if (k == "last_seen") return DevField::LastSeen;
  if (k == "platform") return DevField::Platform;
  return DevField::Unknown;
}

// One JSON value as the reader sees it.
struct Val {
  enum Kind { Null, Bool, Int, Float, String, ObjectStart, ArrayStart } kind;
  bool b = false;
  bool negative = false;      // Int: below zero
  std::uint64_t magnitude = 0;  // Int: value when not negative
  std::string* s = nullptr;
};

class ConfigReader final : public nlohmann::json_sax<json> {
 public:
  explicit ConfigReader(Config defaults) : cfg_(std::move(defaults)) {}

  bool null() override { return value(Val{Val::Null}); }
  bool boolean(bool v) override {
    Val x{Val::Bool};
    x.b = v;
    return value(x);
  }
  bool number_integer(number_integer_t v) override {
    Val x{Val::Int};
    x.negative = v < 0;
    x.magnitude = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return value(x);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Val x{Val::Int};
    x.magnitude = v;
    return value(x);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Val{Val::Float}); }
  bool string(string_t& v) override {
    Val x{Val::String};
    x.s = &v;
    return value(x);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    return value(Val{Val::ObjectStart});
  }
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    return value(Val{Val::ArrayStart});
  }
  bool end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (stack_.empty()) return false;
    const Ctx top = stack_.back();
    stack_.pop_back();
    if (top == Ctx::Device) {
      if (!dev_seen_.contains("device_id") || !dev_seen_.contains("name") || !dev_seen_.contains("token_hash") ||
          !dev_seen_.contains("paired_at"))
        return false;
      cfg_.paired_devices.push_back(std::move(dev_));
      return true;
    }
    if (top == Ctx::Root) {
      done_ = true;
      return true;
    }
    return false;
  }
  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (stack_.empty()) return false;
    const Ctx top = stack_.back();
    if (top != Ctx::ApprovedList && top != Ctx::DeviceList) return false;
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (stack_.empty()) return false;
    if (stack_.back() == Ctx::Root) {
      if (!root_seen_.insert(k).second) return false;
      root_key_ = root_field(k);
      return true;
    }
    if (stack_.back() == Ctx::Device) {
      if (!dev_seen_.insert(k).second) return false;
      dev_key_ = device_field(k);
      return true;
    }
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  [[nodiscard]] bool complete() const { return done_ && stack_.empty(); }
  Config take() { return std::move(cfg_); }

 private:
  enum class Ctx { Root, ApprovedList, DeviceList, Device };

  // An unknown key's value: scalars are dropped, containers skipped to their end.
  bool skip(const Val& v) {
    if (v.kind == Val::ObjectStart || v.kind == Val::ArrayStart) skip_depth_ = 1;
    return true;
  }

  static bool read_text(const Val& v, std::string& out) {
    if (v.kind != Val::String) return false;
    out = std::move(*v.s);
    return true;
  }
  static bool read_optional_text(const Val& v, std::optional<std::string>& out) {
    if (v.kind == Val::Null) {
      out.reset();
      return true;
    }
    if (v.kind != Val::String) return false;
    out = std::move(*v.s);
    return true;
  }
  static bool read_bool(const Val& v, bool& out) {
    if (v.kind != Val::Bool) return false;
    out = v.b;
    return true;
  }
  static bool read_uint(const Val& v, std::uint64_t max, std::uint64_t& out) {
    if (v.kind != Val::Int || v.negative || v.magnitude > max) return false;
    out = v.magnitude;
    return true;
  }

  bool value(const Val& v) {
    if (stack_.empty()) {
      if (done_ || v.kind != Val::ObjectStart) return false;
      stack_.push_back(Ctx::Root);
      return true;
    }
    switch (stack_.back()) {
      case Ctx::Root: return root_value(v);
      case Ctx::ApprovedList: {
        std::string s;
        if (!read_text(v, s)) return false;
        cfg_.bluetooth_approved_devices.push_back(std::move(s));
        return true;
      }
      case Ctx::DeviceList:
        if (v.kind != Val::ObjectStart) return false;
        dev_ = PairedDevice{};
        dev_seen_.clear();
        stack_.push_back(Ctx::Device);
        return true;
      case Ctx::Device: return device_value(v);
    }
    return false;
  }

  bool root_value(const Val& v) {
    std::uint64_t n = 0;
    switch (root_key_) {
      case Field::Unknown: return skip(v);
      case Field::DeviceId: return read_text(v, cfg_.device_id);
      case Field::TelemetryInstallationId: return read_text(v, cfg_.telemetry_installation_id);
      case Field::TelemetryInstallReported: return read_bool(v, cfg_.telemetry_install_reported);
      case Field::ComputerName: return read_text(v, cfg_.computer_name);
      case Field::Port:
        if (!read_uint(v, 65535, n)) return false;
        cfg_.port = static_cast<std::uint16_t>(n);
        return true;
      case Field::LastAutoPort:
        if (v.kind == Val::Null) {
          cfg_.last_auto_port.reset();
          return true;
        }
        if (!read_uint(v, 65535, n)) return false;
        cfg_.last_auto_port = static_cast<std::uint16_t>(n);
        return true;
      case Field::Autostart: return read_bool(v, cfg_.autostart);
      case Field::BluetoothEnabled: return read_bool(v, cfg_.bluetooth_enabled);
      case Field::BluetoothApprovedDevices:
        if (v.kind != Val::ArrayStart) return false;
        cfg_.bluetooth_approved_devices.clear();
        stack_.push_back(Ctx::ApprovedList);
        return true;
      case Field::UiLanguage: return read_optional_text(v, cfg_.ui_language);
      case Field::LastRunVersion: return read_optional_text(v, cfg_.last_run_version);
      case Field::PairedDevices:
        if (v.kind != Val::ArrayStart) return false;
        cfg_.paired_devices.clear();
        stack_.push_back(Ctx::DeviceList);
        return true;
    }
    return false;
  }

  bool device_value(const Val& v) {
    std::uint64_t n = 0;
    switch (dev_key_) {
      case DevField::Unknown: return skip(v);
      case DevField::DeviceId: return read_text(v, dev_.device_id);
      case DevField::Name: return read_text(v, dev_.name);
      case DevField::TokenHash: return read_text(v, dev_.token_hash);
      case DevField::PairedAt:
        if (!read_uint(v, UINT64_MAX, n)) return false;
        dev_.paired_at = n;
        return true;
      case DevField::LastSeen:
        if (v.kind == Val::Null) {
          dev_.last_seen.reset();
          return true;
        }
        if (!read_uint(v, UINT64_MAX, n)) return false;
        dev_.last_seen = n;
        return true;
      case DevField::Platform:
        if (v.kind == Val::Null) {
          dev_.platform.reset();
          return true;
        }
        if (v.kind != Val::String) return false;
        dev_.platform = parse_client_platform(*v.s);
        return dev_.platform.has_value();
    }
    return false;
  }

  Config cfg_;
  std::vector<Ctx> stack_;
  int skip_depth_ = 0;
  bool done_ = false;
  Field root_key_ = Field::Unknown;
  DevField dev_key_ = DevField::Unknown;
  std::set<std::string, std::less<>> root_seen_;
  std::set<std::string, std::less<>> dev_seen_;
  PairedDevice dev_;
};

}  // namespace

std::optional<Config> Config::parse(std::string_view text) {
  // The JSON parser would skip a byte-order mark silently; the file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!base::utf8_valid(text)) return std::nullopt;
  // The parser takes a NUL byte for the end of the input; in valid JSON there is none at all.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ConfigReader reader(Config::defaults());
  bool ok = false;
  try {
    ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (...) {
    ok = false;
  }
  if (!ok || !reader.complete()) return std::nullopt;
  return reader.take();
}

namespace {

enum class ReadOutcome { Ok, Missing, Failed };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Ok;
  std::string_view problem;
};

ReadResult failed(std::string_view problem) { return {ReadOutcome::Failed, problem}; }

constexpr std::string_view kTooLarge = "larger than 16 MiB";
static_assert(kConfigFileMaxBytes == 16ULL * 1024 * 1024, "the text above names the limit");

// Every check is made on the descriptor that is read, so nothing can be swapped in between.
ReadResult read_whole_file(const fs::path& path, std::string& out) {
  // Non-blocking, so that a FIFO (or a device) at the path is seen as not a regular file instead
  // of holding the start until someone writes to it; a regular file reads the same either way.
  // A symbolic link (a dotfile manager's) is followed: the checks below are made on the file it
  // leads to, so a link to another user's file is refused like that file itself. A link that
  // leads nowhere is a missing file.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return {ReadOutcome::Missing, {}};
    return failed("could not be opened");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("could not be read");
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  if (st.st_uid != ::geteuid()) return failed("owned by another user");
  if (static_cast<std::uint64_t>(st.st_size) > kConfigFileMaxBytes) return failed(kTooLarge);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("could not be read");
    }
    if (n == 0) break;
    // The file may have grown since fstat while it is read.
    if (out.size() + static_cast<std::size_t>(n) > kConfigFileMaxBytes) return failed(kTooLarge);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

ConfigLoadResult Config::load_with_status(const fs::path& path) {
  std::string text;
  const auto read = read_whole_file(path, text);
  switch (read.outcome) {
    case ReadOutcome::Missing: return {ConfigLoadStatus::Missing, Config::defaults(), {}};
    case ReadOutcome::Failed: return {ConfigLoadStatus::Invalid, Config::defaults(), read.problem};
    case ReadOutcome::Ok: break;
  }
  auto parsed = parse(text);
  if (!parsed) return {ConfigLoadStatus::Invalid, Config::defaults(), "not a valid configuration"};
  return {ConfigLoadStatus::Loaded, std::move(*parsed), {}};
}

Config Config::load(const fs::path& path) { return load_with_status(path).config; }

// ---------------------------------------------------------------------------------------------
// Writing

nlohmann::ordered_json paired_device_json(const PairedDevice& device) {
  using ojson = nlohmann::ordered_json;
  ojson o = ojson::object();
  o["device_id"] = device.device_id;
  o["name"] = device.name;
  o["token_hash"] = device.token_hash;
  o["paired_at"] = device.paired_at;
  o["last_seen"] = device.last_seen ? ojson(*device.last_seen) : ojson(nullptr);
  serialize_platform_field(o, device.platform);
  return o;
}

std::string Config::to_file_text() const {
  using ojson = nlohmann::ordered_json;
  auto opt_text = [](const std::optional<std::string>& v) -> ojson { return v ? ojson(*v) : ojson(nullptr); };
  ojson devices = ojson::array();
  for (const auto& d : paired_devices) devices.push_back(paired_device_json(d));
  ojson o = ojson::object();
  o["device_id"] = device_id;
  o["telemetry_installation_id"] = telemetry_installation_id;
  o["telemetry_install_reported"] = telemetry_install_reported;
  o["computer_name"] = computer_name;
  o["port"] = port;
  o["last_auto_port"] = last_auto_port ? ojson(*last_auto_port) : ojson(nullptr);
  o["autostart"] = autostart;
  o["bluetooth_enabled"] = bluetooth_enabled;
  o["bluetooth_approved_devices"] = bluetooth_approved_devices;
  o["ui_language"] = opt_text(ui_language);
  o["last_run_version"] = opt_text(last_run_version);
  o["paired_devices"] = std::move(devices);
  // Texts are valid UTF-8 wherever they come from; `replace` keeps serialising infallible.
  return o.dump(2, ' ', false, ojson::error_handler_t::replace);
}

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// The file that saves replace: the path itself, or, when it is a symbolic link, the path at the
// end of its links (which may not exist yet), so that the link is kept and what it leads to is
// updated.
std::expected<fs::path, std::error_code> file_saved_through(const fs::path& path) {
  fs::path at = path;
  // As many links as the system follows in one path.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (ec || !fs::is_symlink(status)) return at;
    fs::path target = fs::read_symlink(at, ec);
    if (ec) return std::unexpected(ec);
    at = target.is_absolute() ? std::move(target) : at.parent_path() / target;
  }
  return std::unexpected(errno_code(ELOOP));
}

}  // namespace

std::expected<void, std::error_code> Config::save(const fs::path& path) const {
  const auto target = file_saved_through(path);
  if (!target) return std::unexpected(target.error());
  // Through a link only the user's own regular file is replaced (or a new one made): the start
  // keeps a link to anything else aside without reading it, and a save must not replace it either.
  if (*target != path) {
    struct stat st {};
    if (::lstat(target->c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
      return std::unexpected(errno_code(EPERM));
  }
  std::error_code ec;
  const fs::path parent = target->parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  // The folder is flushed after the rename: without it a power cut can undo a save that a phone
  // was already told about (its pair_ok). A crash leaves at most a temporary file, which
  // remove_stale_temporary_files finds by its name.
  return base::write_file_atomically(*target, to_file_text(),
                                     {.mode = 0600,
                                      .temporary_name = base::AtomicWriteOptions::TemporaryName::TmpSuffix,
                                      .sync_folder = true});
}

std::size_t remove_stale_temporary_files(const fs::path& path) {
  // The temporary files lie beside the file that saves replace.
  const fs::path saved = file_saved_through(path).value_or(path);
  const std::string target = saved.filename().string();
  const fs::path folder = saved.parent_path().empty() ? fs::path(".") : saved.parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!base::is_atomic_write_temporary(it->path().filename().string(), target)) continue;
    std::error_code removed_ec;
    if (it->is_regular_file(removed_ec) && fs::remove(it->path(), removed_ec)) ++removed;
  }
  return removed;
}

std::expected<fs::path, std::error_code> set_aside_invalid_config(const fs::path& path, std::uint64_t now_ms) {
  // The rename moves the entry at the path: a symbolic link is kept aside as a link, and what it
  // leads to (perhaps another user's file) is neither moved nor changed.
  // Never replaces an earlier kept file: a second failure in the same millisecond gets a suffix.
  for (int n = 0; n < 100; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".invalid-{}", now_ms) : fmt::format(".invalid-{}-{}", now_ms, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

}  // namespace pordavix::core
