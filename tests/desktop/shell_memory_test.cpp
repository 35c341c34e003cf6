// link: pordavix_desktop_shell pordavix_test_fixture_assets
// The in-memory shell and the page bridge it shares with the GTK shell: recorded calls, injected
// failures, the loop with its ready and exit events, the main thread, managed state, window close
// requests, and page calls through the permission gate.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/memory_shell.hpp"
#include "desktop/shell/page_bridge.hpp"
#include "support/shell_test_commands.hpp"

namespace pordavix::desktop {
// Only declared here; its definition must come from another linked unit, and fixture_context
// builds every shell's assets from it.
const AssetTable& test_fixture_assets();
}

using namespace pordavix;
using namespace pordavix::desktop;

namespace {

// Builds the application context from the fixture assets and throws the error text on failure, so
// ShellMemory's construction fails loudly instead of a test running without a context.
AppContext fixture_context() {
  auto ctx = app_context(AssetStore(test_fixture_assets()));
  if (!ctx) throw std::runtime_error(ctx.error());
  return std::move(*ctx);
}

// Members are initialised in declaration order, so runtime exists before shell is built with it
// and is destroyed after it.
struct ShellMemory : ::testing::Test {
  base::Runtime runtime{2, 2, "shell-test"};
  MemoryShell shell{fixture_context(), runtime};
};

// Waits at most ten seconds; on timeout it returns a failed answer with the payload <no answer>,
// so a call that is never answered fails the comparisons instead of hanging the test.
PageAnswer answer_of(base::OneshotReceiver<PageAnswer> rx) {
  auto r = rx.recv_for(std::chrono::seconds(10));
  if (!r) return PageAnswer{false, "<no answer>"};
  return *r;
}

using test_support::test_commands;

}  // namespace

// Every operation is recorded in call order with its arguments, also when it fails through an
// injected error or an unknown window; create_windows itself is not among the recorded calls.
TEST_F(ShellMemory, RecordsCallsAndInjectedFailures) {
  shell.create_windows();
  ASSERT_TRUE(shell.show_window("settings"));
  ASSERT_TRUE(shell.emit("agent://event", R"({"type":"client_connected"})"));
  // From here on show_notification answers with this error text instead of doing its work, yet it
  // is still recorded.
  shell.fail("show_notification", "no notification server");
  EXPECT_EQ(shell.show_notification("Pordavix", "Pixel reconnected.").error(), "no notification server");
  EXPECT_EQ(shell.show_window("nope").error(), "window not found: nope");
  EXPECT_EQ(shell.calls(), (std::vector<ShellCall>{{"show_window", {"settings"}},
                                                   {"emit", {"agent://event", R"({"type":"client_connected"})"}},
                                                   {"show_notification", {"Pordavix", "Pixel reconnected."}},
                                                   {"show_window", {"nope"}}}));
  EXPECT_EQ(shell.calls_of("emit").size(), 1u);
  EXPECT_TRUE(shell.window_visible("settings"));
}

// The setup hook runs after the windows exist but before any is shown, and before Ready; exit from
// another thread makes run return that code after one Exit event without restart.
TEST_F(ShellMemory, LoopCreatesHiddenWindowsRunsSetupBeforeReadyAndEndsWithExit) {
  std::vector<std::string> order;
  shell.set_setup_hook([&](Shell& s) -> std::expected<void, std::string> {
    order.push_back(fmt::format("setup window={} visible={}", s.has_window("settings"),
                                *s.is_window_visible("settings")));
    return {};
  });
  // Declared outside the callback so it outlives it; it is joined after run returns, since
  // destroying a joinable std::thread calls std::terminate.
  std::thread exiter;
  const int code = shell.run([&](Shell& s, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) {
      order.push_back("ready");
      exiter = std::thread([&s] {
        s.run_on_main_thread([] {});
        s.exit(3);
      });
    } else {
      order.push_back(fmt::format("exit {} restart={}", e.exit_code, e.restart));
    }
  });
  exiter.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"setup window=true visible=false", "ready", "exit 3 restart=false"}));
}

// A setup error is printed to stderr after the prefix Failed to setup app, run returns 1, and the
// callback sees neither Ready nor Exit.
TEST_F(ShellMemory, SetupErrorStopsTheProgramWithoutExitEvent) {
  shell.set_setup_hook([](Shell&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("failed to start Pordavix agent: port taken"));
  });
  int events = 0;
  ::testing::internal::CaptureStderr();
  const int code = shell.run([&](Shell&, const RunEvent&) { ++events; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: failed to start Pordavix agent: port taken\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(events, 0);
}

// restart ends the loop like exit: run returns 0 and the last event is Exit with restart set.
TEST_F(ShellMemory, RestartEndsTheLoopThroughTheExitEvent) {
  std::optional<RunEvent> last;
  const int code = shell.run([&](Shell& s, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::Ready) s.restart();
    // Assigned after restart returns, so the test passes only if Exit arrives after this callback
    // has returned; a synchronous Exit would be overwritten here by Ready.
    last = e;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, RunEvent::Kind::Exit);
  EXPECT_TRUE(last->restart);
}

TEST_F(ShellMemory, RuntimeTasksAwaitWorkOnTheMainThread) {
  // The task stores what the main thread answered, then ends the loop: run returns after it.
  struct Seen {
    // The optional tells whether the task got this far, the expected whether the main thread took
    // the work, and the bool what is_main_thread said there.
    std::optional<std::expected<bool, std::string>> value;
  };
  auto task = [](Shell* s, Seen* seen) -> base::asio::awaitable<void> {
    seen->value = co_await on_main_thread(*s, [](Shell& sh) { return sh.is_main_thread(); });
    s->exit(0);
  };
  Seen seen;
  shell.run([&](Shell& s, const RunEvent& e) {
    // Spawned on the runtime's executor, so the coroutine starts off the main thread; a true
    // answer shows on_main_thread moved the work over.
    if (e.kind == RunEvent::Kind::Ready) base::spawn_detached(s.runtime().executor(), task(&s, &seen));
  });
  ASSERT_TRUE(seen.value);
  ASSERT_TRUE(*seen.value);
  EXPECT_TRUE(**seen.value);
}

// Once the loop has ended, on_main_thread answers with the error main thread not running and
// block_on returns; block_on's own result is unwrapped with value() first.
TEST_F(ShellMemory, WorkForAnEndedLoopIsDropped) {
  shell.exit(0);
  EXPECT_EQ(base::block_on(runtime.executor(), on_main_thread(shell, [](Shell&) { return 1; })).value().error(),
            "main thread not running");
}

// State is kept per type: the first manage of A stores it and returns true, a second returns false
// and leaves the value 7 in place, and an unmanaged type gives nullptr from try_state.
TEST_F(ShellMemory, ManagedStateByType) {
  struct A {
    int v;
  };
  struct B {};
  EXPECT_TRUE(shell.manage(std::make_shared<A>(A{7})));
  EXPECT_FALSE(shell.manage(std::make_shared<A>(A{8})));
  EXPECT_EQ(shell.state<A>().v, 7);
  EXPECT_EQ(shell.try_state<B>(), nullptr);
}

// Calling prevent_close on CloseRequested makes request_close return false and keep the window;
// the handler's own hide_window leaves it existing but hidden.
TEST_F(ShellMemory, CloseRequestCanBeTurnedIntoHiding) {
  shell.create_windows();
  ASSERT_TRUE(shell.show_window("settings"));
  ASSERT_TRUE(shell.on_window_event("settings", [](Shell& s, std::string_view label, WindowEvent& e) {
    if (e.kind != WindowEvent::Kind::CloseRequested) return;
    e.prevent_close();
    (void)s.hide_window(label);
  }));
  EXPECT_FALSE(shell.request_close("settings"));
  EXPECT_TRUE(shell.window_exists("settings"));
  EXPECT_FALSE(shell.window_visible("settings"));
}

// Without a handler the close goes through: request_close returns true and the window is gone.
TEST_F(ShellMemory, CloseRequestWithoutHandlerDestroysTheWindow) {
  shell.create_windows();
  EXPECT_TRUE(shell.request_close("settings"));
  EXPECT_FALSE(shell.has_window("settings"));
}

TEST_F(ShellMemory, PageCallsProgramCommandsWithoutGrant) {
  shell.create_windows();
  shell.set_command_handler(test_commands);
  auto ok = answer_of(shell.page_call("settings", "echo", {{"deviceId", "abc"}}));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.payload, R"({"deviceId":"abc"})");
  // Commands have no grant entry: also a window without permissions may call them.
  EXPECT_TRUE(answer_of(shell.page_call("other", "echo")).ok);
  // Answers from the runtime keep their JSON text as given.
  auto later = answer_of(shell.page_call("settings", "later"));
  EXPECT_TRUE(later.ok);
  // The expected text has z before a; nlohmann::json's default object sorts its keys, so a round
  // trip through it would reorder them, which shows the text passed through untouched.
  EXPECT_EQ(later.payload, R"({"z":1,"a":2})");
}

// Errors reach the page exactly as raised, with backticks, quotes and non-ASCII text; no window is
// created here and the command answers do not need one.
TEST_F(ShellMemory, PageCallErrorsArriveUnchanged) {
  shell.set_command_handler(test_commands);
  const std::string text = "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled \"ü\"";
  auto r = answer_of(shell.page_call("settings", "fail", {{"text", text}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, text);
  struct Case {
    const char* name;
    const char* error;
  };
  // Lookup is by exact name: another letter case is not found, and the error names the command as
  // the page sent it.
  for (const auto& c : {Case{"nope", "Command nope not found"}, Case{"Echo", "Command Echo not found"},
                        Case{"ECHO", "Command ECHO not found"}}) {
    auto a = answer_of(shell.page_call("settings", c.name));
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.payload, c.error);
  }
}

// The gate depends on the calling window: settings may show, hide and query its window, use
// autostart, events, the version and the opener, while other may not even show one. A command with
// plugin and operation parts is checked as plugin:operation, so plugin:window|close is reported as
// window:close; plugin:bogus lacks both parts and is reported by its command text. Allowed
// operations answer with JSON text, hence null, true and a quoted string.
TEST_F(ShellMemory, ShellOperationsPassThePermissionGate) {
  shell.create_windows();
  struct Case {
    const char* label;
    const char* cmd;
    nlohmann::json args;
    bool ok;
    const char* payload;
  };
  const Case cases[] = {
      {"settings", "plugin:window|show", {}, true, "null"},
      {"settings", "plugin:window|is_visible", {}, true, "true"},
      {"settings", "plugin:window|hide", {}, true, "null"},
      {"settings", "plugin:window|close", {}, false, "operation window:close is not allowed"},
      {"settings", "plugin:window|set_position", {}, false, "operation window:set_position is not allowed"},
      {"settings", "plugin:notification|notify", {}, false, "operation notification:notify is not allowed"},
      {"settings", "plugin:updater|check", {}, false, "operation updater:check is not allowed"},
      {"settings", "plugin:window-state|save_window_state", {}, false,
       "operation window-state:save_window_state is not allowed"},
      {"settings", "plugin:autostart|enable", {}, true, "null"},
      {"settings", "plugin:autostart|is_enabled", {}, true, "true"},
      {"settings", "plugin:event|listen", {{"event", "agent://event"}}, true, "null"},
      {"settings", "plugin:app|version", {}, true, "\"0.1.8\""},
      {"settings", "open_url", {{"url", "https://pordavix.app/download"}}, true, "null"},
      {"settings", "plugin:opener|open_url", {{"url", "mailto:help@pordavix.app"}}, true, "null"},
      // A refused address is named by its scheme (and host) only.
      {"settings", "open_url", {{"url", "file:///etc/passwd"}}, false, "opening \"file:\" is not allowed"},
      {"settings", "open_url", {{"url", "javascript:alert(1)"}}, false, "opening \"javascript:\" is not allowed"},
      {"settings", "open_url", {}, false, "invalid args `url` for command `open_url`: expected a string"},
      {"settings", "plugin:bogus", {}, false, "operation plugin:bogus is not allowed"},
      {"other", "plugin:window|show", {}, false, "operation window:show is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.cmd);
    auto a = answer_of(shell.page_call(c.label, c.cmd, c.args));
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
  }
  // Refused calls never reached the shell's operations.
  EXPECT_EQ(shell.calls_of("open_url"), (std::vector<ShellCall>{{"open_url", {"https://pordavix.app/download"}},
                                                                {"open_url", {"mailto:help@pordavix.app"}}}));
  // The refused window-state save and notification left no recorded call either.
  EXPECT_TRUE(shell.calls_of("save_window_state").empty());
  EXPECT_TRUE(shell.calls_of("show_notification").empty());
}

// Only the app's own scheme with exactly the host localhost is answered; a host merely starting
// with localhost, another scheme and an empty address all get the same refusal. Other tests call
// without an address and are answered, so page_call's default address passes this check.
TEST_F(ShellMemory, OnlyPagesOfTheOwnSchemeAreAnswered) {
  shell.set_command_handler(test_commands);
  for (const char* url : {"https://evil.example/index.html", "pordavix://localhost.evil.example/", "about:blank",
                          "file:///index.html", ""}) {
    SCOPED_TRACE(url);
    auto a = answer_of(shell.page_call("settings", "echo", nlohmann::json::object(), url));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "calls are accepted only from the application's own pages");
  }
  EXPECT_TRUE(answer_of(shell.page_call("settings", "echo", nlohmann::json::object(), "pordavix://localhost")).ok);
}

// The Responder is called before handle_page_message returns, since got is checked right after it.
// A message that is not an object, or whose cmd is missing or not a string, fails before any
// command runs; array arguments are refused per command.
TEST(ShellPageBridge, MalformedMessagesAreAnsweredWithAnError) {
  base::Runtime runtime(1, 1, "bridge-test");
  MemoryShell shell(fixture_context(), runtime);
  shell.set_command_handler(test_commands);
  struct Case {
    const char* message;
    const char* error;
  };
  for (const auto& c : {Case{"", "invalid call: expected an object with cmd and args"},
                        Case{"[1]", "invalid call: expected an object with cmd and args"},
                        Case{R"({"args":{}})", "invalid call: missing command name"},
                        Case{R"({"cmd":7})", "invalid call: missing command name"},
                        Case{R"({"cmd":"echo","args":[1]})", "invalid args for command `echo`: expected an object"}}) {
    SCOPED_TRACE(c.message);
    std::optional<std::pair<bool, std::string>> got;
    handle_page_message(shell, test_commands, "settings", "pordavix://localhost/index.html", c.message,
                        Responder([&](bool ok, std::string p) { got.emplace(ok, std::move(p)); }));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->first);
    EXPECT_EQ(got->second, c.error);
  }
  // A message posted as JSON text, and null arguments.
  std::optional<std::string> value;
  // A JSON string holding the call's JSON text is still accepted; null args reach echo as an empty
  // object, so the answer is {}.
  handle_page_message(shell, test_commands, "settings", "pordavix://localhost/", R"("{\"cmd\":\"echo\",\"args\":null}")",
                      Responder([&](bool, std::string p) { value = std::move(p); }));
  EXPECT_EQ(value, "{}");
}

// A Responder and its copies share one answered state: the first resolve delivers, the copy's
// later reject is dropped, and the copy reports answered.
TEST(ShellPageBridge, ResponderAnswersOnceAndEnvelopesKeepTheText) {
  int answers = 0;
  Responder r([&](bool, std::string) { ++answers; });
  Responder copy = r;
  r.resolve(nlohmann::json(1));
  copy.reject("late");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(copy.answered());
  // envelope_ok inserts the payload text as it is, keeping b before a, while envelope_error
  // escapes the message so it parses back to the same string.
  EXPECT_EQ(envelope_ok(R"({"b":1,"a":2})"), R"({"ok":true,"value":{"b":1,"a":2}})");
  const auto e = nlohmann::json::parse(envelope_error("quote \" and \\ and ü"));
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["error"], "quote \" and \\ and ü");
}

// is_app_page_url compares the scheme case-sensitively and wants the host exactly localhost;
// shell_operation_name turns plugin:X|Y into X:Y, maps open_url to opener:open_url, and gives an
// empty name otherwise or when a part is empty.
TEST(ShellPageBridge, OwnPageUrlsAndOperationNames) {
  EXPECT_TRUE(is_app_page_url("pordavix://localhost/index.html"));
  EXPECT_TRUE(is_app_page_url("pordavix://localhost"));
  EXPECT_FALSE(is_app_page_url("pordavix://localhostx/"));
  EXPECT_FALSE(is_app_page_url("pordavix://other/"));
  EXPECT_FALSE(is_app_page_url("PORDAVIX://localhost/"));
  EXPECT_EQ(shell_operation_name("plugin:window|show"), "window:show");
  EXPECT_EQ(shell_operation_name("open_url"), "opener:open_url");
  EXPECT_EQ(shell_operation_name("get_status"), "");
  EXPECT_EQ(shell_operation_name("plugin:window|"), "");
  EXPECT_EQ(shell_operation_name("plugin:|show"), "");
}
