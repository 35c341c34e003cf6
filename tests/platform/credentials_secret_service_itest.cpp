// link: pordavix_platform_credentials
// The credential store of this platform against a real Secret Service: a private session bus
// and GNOME Keyring unlocked with a test password, in a private home folder. The round trip
// of a secret, its replacement, the size limit, one entry per user name, the delete, and that
// no file holds the secret in the clear. Skipped, with the reason, when the daemons cannot start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/credentials/secret_service_store.hpp"
#include "support/child_wait.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace pordavix::platform::credentials {
namespace {

using namespace std::chrono_literals;

// A bus that only routes messages: no service is started on demand, so the keyring daemon
// started here is the only Secret Service.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts `args` with its standard input from `stdin_fd` (or /dev/null) and its standard output
// into `stdout_fd` (or /dev/null); -1 when it cannot start.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, int stdin_fd = -1,
            int stdout_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  (void)pordavix::test::stop_child(pid);
  pid = -1;
}

// Reads one line from `fd`, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Takes what has come; done at the end of the line or of the stream. Whatever came by the limit
  // is the answer, and the caller judges it.
  (void)pordavix::test::wait_until(
      [&] {
        for (;;) {
          char c = 0;
          const auto n = ::read(fd, &c, 1);
          if (n < 0) return false;  // nothing more yet
          if (n == 0 || c == '\n') return true;
          line += c;
        }
      },
      limit, 10ms);
  return line;
}

// What `args` writes to its standard output (the private bus is in this process's environment).
std::string output_of(std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const pid_t pid = spawn(std::move(args), env, -1, out[1]);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (pid > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return text;
}

bool name_has_owner(const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new PrivateKeyring(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!session_->reason.empty()) GTEST_SKIP() << session_->reason;
  }

  // One private bus and keyring for the whole suite: this process's session bus connection,
  // once made, stays on the first address.
  struct PrivateKeyring {
    test::TempDir home{"pdx-keyring"};
    pid_t bus = -1;
    pid_t keyring = -1;
    std::string reason;  // empty: running

    PrivateKeyring() {
      const auto config = home.path() / "bus.conf";
      std::ofstream(config) << kBusConfig;
      const auto runtime = home.path() / "runtime";
      ::mkdir(runtime.c_str(), 0700);
      const std::vector<std::string> base_env = {"HOME=" + home.path().string(),
                                                 "XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin"};
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) {
        reason = "no pipe";
        return;
      }
      bus = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, base_env, -1,
                  out[1]);
      ::close(out[1]);
      const std::string address = bus > 0 ? read_line(out[0], 10s) : std::string();
      ::close(out[0]);
      if (address.empty()) {
        reason = "the private session bus (dbus-daemon) could not start";
        return;
      }
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

      int in[2];
      if (::pipe2(in, O_CLOEXEC) != 0) {
        reason = "no pipe";
        return;
      }
      auto env = base_env;
      env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
      keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in[0]);
      ::close(in[0]);
      // The test password, on standard input as the daemon reads it.
      const std::string password = "pordavix-test-password";
      (void)!::write(in[1], password.data(), password.size());
      ::close(in[1]);
      if (keyring < 0) {
        reason = "gnome-keyring-daemon could not start (is gnome-keyring installed?)";
        return;
      }
      // Offered on the bus, or the daemon ended first (and is reaped).
      const bool settled = pordavix::test::wait_until(
          [&] {
            if (name_has_owner(address, "org.freedesktop.secrets")) return true;
            if (::waitpid(keyring, nullptr, WNOHANG) == keyring) keyring = -1;
            return keyring < 0;
          },
          10s, 100ms);
      if (settled && keyring > 0) return;
      reason = "gnome-keyring-daemon did not offer the Secret Service on the private bus";
    }
    ~PrivateKeyring() {
      stop(keyring);
      stop(bus);
    }
  };

  // Whether any file under the private home holds these bytes.
  static bool some_file_holds(std::string_view bytes) {
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(session_->home.path(), ec)) {
      if (!f.is_regular_file(ec)) continue;
      std::ifstream in(f.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(bytes) != std::string::npos) return true;
    }
    return false;
  }

  static inline PrivateKeyring* session_ = nullptr;
  SecretServiceStore store;
};

TEST_F(SecretServiceStoreTest, RoundTripReplaceAndDelete) {
  auto entry = store.open("Pordavix", "https://api.example.test");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->target_name, "https://api.example.test.Pordavix");
  EXPECT_EQ(store.read_secret(*entry).error().kind, CredentialFailure::NoEntry);

  const std::string secret = "{\"accessToken\":\"acc-\xC3\xA9-\xF0\x9F\x94\x91\",\"refreshToken\":\"ref-4711\"}";
  ASSERT_TRUE(store.write_secret(*entry, secret, "Pordavix account session"));
  EXPECT_EQ(store.read_secret(*entry), secret);
  auto raw = store.cred_read(entry->target_name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->blob, encode_utf16le(secret));
  // Another client of the Secret Service finds the same item.
  EXPECT_EQ(output_of({"secret-tool", "lookup", "target", entry->target_name}),
            std::string(raw->blob.begin(), raw->blob.end()));

  ASSERT_TRUE(store.write_secret(*entry, "second"));
  EXPECT_EQ(store.read_secret(*entry), "second");

  // Another user name under the same service is another entry.
  auto other = store.open("Pordavix", "http://127.0.0.1:8080");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store.write_secret(*other, "other"));
  ASSERT_TRUE(store.delete_credential(*other));
  EXPECT_EQ(store.read_secret(*other).error().kind, CredentialFailure::NoEntry);
  EXPECT_EQ(store.read_secret(*entry), "second");

  ASSERT_TRUE(store.delete_credential(*entry));
  EXPECT_EQ(store.read_secret(*entry).error().kind, CredentialFailure::NoEntry);
  EXPECT_EQ(store.delete_credential(*entry).error().kind, CredentialFailure::NoEntry);
}

TEST_F(SecretServiceStoreTest, SecretsOverTheLimitAreRefusedAndTheOldOneStays) {
  auto entry = store.open("Pordavix", "https://limit.example.test");
  ASSERT_TRUE(entry);
  const std::string largest(kMaxSecretBytes / 2, 'x');
  ASSERT_TRUE(store.write_secret(*entry, largest));
  EXPECT_EQ(store.read_secret(*entry), largest);

  EXPECT_EQ(store.write_secret(*entry, largest + "y").error().kind, CredentialFailure::TooLong);
  // The store's own call checks the limit too.
  GenericCredential big{entry->target_name, entry->user_name, "", std::vector<std::uint8_t>(kMaxSecretBytes + 2, 'z')};
  EXPECT_EQ(store.cred_write(big).error().hresult, kInvalidParameterHr);
  EXPECT_EQ(store.read_secret(*entry), largest);
  ASSERT_TRUE(store.delete_credential(*entry));
}

TEST_F(SecretServiceStoreTest, NoFileHoldsTheSecretInTheClear) {
  auto entry = store.open("Pordavix", "https://files.example.test");
  ASSERT_TRUE(entry);
  const std::string marker = "refresh-marker-5f1c9e";
  ASSERT_TRUE(store.write_secret(*entry, marker));
  EXPECT_EQ(store.read_secret(*entry), marker);
  const auto utf16 = encode_utf16le(marker);
  EXPECT_FALSE(some_file_holds(marker));
  EXPECT_FALSE(some_file_holds(std::string(utf16.begin(), utf16.end())));
  ASSERT_TRUE(store.delete_credential(*entry));
}

}  // namespace
}  // namespace pordavix::platform::credentials
