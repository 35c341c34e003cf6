// The update status and its JSON, the run's guard and build errors, the notification's language
// and the loop's timing. Runs that reach a server are in upd_run_itest.cpp.
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "desktop/appcfg/app_context.hpp"
#include "desktop/shell/memory_shell.hpp"
#include "desktop/src/language.hpp"
#include "desktop/src/updater/updater.hpp"
#include "platform/system/shell_execute.hpp"

namespace pordavix::desktop::upd_test {
namespace {

using namespace updater;
using namespace std::chrono_literals;

// Each status kind with its JSON text. A `Ready` without notes writes `"notes":null`, not an
// omitted key.
TEST(UpdStatus, JsonOfEveryState) {
  const std::pair<UpdateStatus, const char*> cases[] = {
      {Idle{}, R"({"state":"idle"})"},
      {Checking{}, R"({"state":"checking"})"},
      {Downloading{}, R"({"state":"downloading"})"},
      {Ready{"0.2.0", "Faster pairing"}, R"({"state":"ready","version":"0.2.0","notes":"Faster pairing"})"},
      {Ready{"0.2.0", std::nullopt}, R"({"state":"ready","version":"0.2.0","notes":null})"},
      {UpToDate{}, R"({"state":"up_to_date"})"},
      {Error{"Download request failed with status: 404 Not Found"},
       R"({"state":"error","message":"Download request failed with status: 404 Not Found"})"},
  };
  // Compared as dumped text, so key order and spacing are part of what is checked.
  for (const auto& [status, json] : cases) EXPECT_EQ(update_status_json(status).dump(), json);
}

TEST(UpdStatus, ReadyNotificationByLanguage) {
  EXPECT_EQ(update_ready_body("en", "0.2.0"),
            "Version 0.2.0 is ready. Restart Pordavix from Settings > About to finish updating.");
  EXPECT_EQ(update_ready_body("pt", "0.2.0"),
            "A versão 0.2.0 está pronta. Reinicie o Pordavix em Configurações > Sobre para concluir a atualização.");
  EXPECT_EQ(update_ready_body("ja", "0.2.0"), "バージョン0.2.0の準備ができました。設定 > 情報でPordavixを再起動すると更新が完了します。");
  // Unknown, empty, uppercase and region-tagged codes all get the English body, so only exact
  // codes from the list select a translation.
  for (const char* other : {"xx", "", "EN", "pt-BR"}) EXPECT_EQ(update_ready_body(other, "1"), update_ready_body("en", "1"));
  // Every UI language has a body of its own, holding the version once.
  std::set<std::string> bodies;
  for (const auto code : kUiLanguageCodes) {
    SCOPED_TRACE(code);
    const auto body = update_ready_body(code, "9.8.7");
    EXPECT_NE(body.find("9.8.7"), std::string::npos);
    EXPECT_EQ(body.find("{}"), std::string::npos);
    bodies.insert(body);
  }
  // As many distinct bodies as languages, so no two languages share a text.
  EXPECT_EQ(bodies.size(), kUiLanguageCodes.size());
}

class UpdRun : public ::testing::Test {
 protected:
  // Options are handed to the shell only by `use_options`, so each test decides what the updater
  // is built from.
  UpdRun() : shell(context(), runtime) {
    shell.manage(state);
    platform::emulation::ShellExecuteDriver::clear();
  }
  // Replaces the contents of the shared options object and then manages it.
  void use_options(UpdaterOptions o) {
    *options = std::move(o);
    shell.manage(options);
  }
  ~UpdRun() override { runtime.shutdown(); }

  static AppContext context() {
    auto c = app_context(AssetStore(embedded_assets()));
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }

  void run() { ASSERT_TRUE(base::block_on(runtime.executor(), run_update_task(&shell))); }

  base::Runtime runtime{2, 4, "upd-test-rt"};
  MemoryShell shell;
  std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
  std::shared_ptr<UpdaterOptions> options = std::make_shared<UpdaterOptions>();
};

TEST_F(UpdRun, RefusesWhileARunIsUnderWayOrAnUpdateIsReady) {
  // An endpoint that would end in an error if a run went ahead.
  use_options({.endpoints = {"https://127.0.0.1:1/releases/latest-windows.json"}, .current_version = "0.1.8"});
  // A run in progress or a ready update both make a later run return without touching the state.
  for (const UpdateStatus& busy : {UpdateStatus(Checking{}), UpdateStatus(Downloading{}), UpdateStatus(Ready{"0.2.0", {}})}) {
    set_update_state(*state, busy);
    run();
    // The state is unchanged, so the run did not even move to `Checking`.
    EXPECT_EQ(read_update_state(*state), busy);
    // The command answers null at once all the same.
    auto answer = base::block_on(runtime.executor(), check_for_update(&shell, nullptr));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, nullptr);
    EXPECT_EQ(read_update_state(*state), busy);
  }
  EXPECT_TRUE(platform::emulation::ShellExecuteDriver::launches().empty());
}

// Each case fails when the updater is built, before any request. One non-https endpoint in a list
// fails the whole list.
TEST_F(UpdRun, BuildFailuresEndInError) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "Updater does not have any endpoints set."},
      {{"http://127.0.0.1:1/releases/latest-windows.json"},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{"https://127.0.0.1:1/a.json", "file:///etc/passwd"},
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& [endpoints, text] : cases) {
    use_options({.endpoints = endpoints, .current_version = "0.1.8"});
    run();
    EXPECT_EQ(read_update_state(*state), UpdateStatus(Error{text}));
  }
}

TEST_F(UpdRun, TheApplicationsOwnSettingsReachTheComponent) {
  // Built from the real application context with one launch argument; the test does not set these
  // values.
  const auto options = default_updater_options(shell.context(), {"--minimized"});
  ASSERT_EQ(options.endpoints.size(), 1u);
  EXPECT_TRUE(options.endpoints[0].starts_with("https://")) << options.endpoints[0];
  EXPECT_TRUE(options.endpoints[0].ends_with("/releases/latest-windows.json")) << options.endpoints[0];
  // Only the length is compared with the built-in key.
  EXPECT_EQ(options.pubkey.size(), build_updater_pubkey().size());
  EXPECT_EQ(options.install_mode, "passive");
  EXPECT_EQ(options.current_version, "0.1.8");
  EXPECT_EQ(options.launch_arguments, std::vector<std::string>{"--minimized"});
  EXPECT_TRUE(Updater::build(options).has_value());
}

// Records each requested wait but sleeps only 1ms, so the loop's minute and hour waits pass at
// once.
boost::asio::awaitable<void> recorded_sleep(base::Sender<std::string> tx, std::chrono::milliseconds d) {
  tx.send("sleep " + std::to_string(d.count()));
  co_await base::sleep_for(1ms);
}

// The 20ms gap between begin and end would expose a sleep logged while a run is still going.
boost::asio::awaitable<void> recorded_run(base::Sender<std::string> tx) {
  tx.send("run begins");
  co_await base::sleep_for(20ms);
  tx.send("run ends");
}

TEST(UpdLoop, FirstRunAfterAMinuteThenAnHourAfterEachRunEnds) {
  base::Runtime runtime{2, 2, "upd-loop-rt"};
  // Every wait and every run, in order, as the loop makes them.
  auto [tx, rx] = base::unbounded_channel<std::string>();
  UpdateLoopTiming timing;
  timing.sleep = [tx](std::chrono::milliseconds d) { return recorded_sleep(tx, d); };
  timing.run = [tx] { return recorded_run(tx); };
  // Gets no shell, since `timing.run` replaces the real run. It is stopped by shutting down the
  // runtime at the end of the test.
  base::spawn_detached(runtime.executor(), update_loop(nullptr, timing));
  // The first wait is 60000 ms (one minute), and each later wait is 3600000 ms (one hour), each
  // logged only after "run ends".
  const char* expected[] = {"sleep 60000", "run begins", "run ends", "sleep 3600000",
                            "run begins",  "run ends",   "sleep 3600000"};
  // On a timeout, "nothing" is compared, so a missing step fails with a readable mismatch instead
  // of hanging.
  for (const char* e : expected) EXPECT_EQ(rx.recv_for(5s).value_or("nothing"), e);
  runtime.shutdown();
}

}  // namespace
}  // namespace pordavix::desktop::upd_test
