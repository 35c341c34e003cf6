// link: pordavix_core_media
// The player catalog: matching sessions to player windows, keeping vanished players, its worker
// and event forwarding, and bringing a player back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/log.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/media/players.hpp"
#include "core/media/windows/processes.hpp"
#include "support/media_emulation.hpp"
#include "support/wait.hpp"

namespace pordavix::core {
namespace {

using namespace testing;

// Tests the player catalog. catalog_update merges the backend's sessions with the process list
// into CatalogState. It matches each session to a player window and keeps a vanished session for
// as long as its window exists. PlayerCatalog runs a worker that repeats this update on every
// tick, forwards the inner backend's events and sends SessionsChanged only when the state changed.
// The tests run the catalog over pure state, then over a scripted backend, then over the media
// thread on the emulated desktop. On the desktop, prepare_session raises a vanished player's
// window and waits for its session to come back.
SessionSnapshot snap(std::string id, std::optional<std::string> title = "Song", std::string app_name = "") {
  SessionSnapshot s;
  s.id = std::move(id);
  s.app_name = app_name.empty() ? s.id : std::move(app_name);
  s.title = std::move(title);
  s.status = PlaybackStatus::Playing;
  s.capabilities.play = true;
  return s;
}

// The parameters put identity and title before display, but the braced list passes display second,
// so the order of the arguments differs from the order inside the braces.
PlayerProcess proc(std::string app_id, std::string identity, std::optional<std::string> title,
                   std::string display = "Player") {
  return {std::move(app_id), std::move(display), std::move(identity), std::move(title)};
}

// Keeps only the "event" field of each "catalog playback trace" record, in capture order, so a
// test can compare the catalog's whole trace as a list of names.
std::vector<std::string> catalog_events(base::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.with_message("catalog playback trace")) out.push_back(e.fields["event"]);
  return out;
}

// --- catalog_update ------------------------------------------------------------------------------

TEST(CatalogUpdate, VanishedSessionStaysWhileItsWindowExists) {
  // The first update finds the player's process by app id, so the entry takes its identity and
  // current window title from the process, not from the session.
  CatalogState state;
  std::vector<PlayerProcess> procs = {proc("Spotify.exe", "10:1:2:500", "Song - Spotify")};
  base::log::ScopedCapture capture;
  EXPECT_TRUE(catalog_update(state, {snap("Spotify.exe")}, procs, "Spotify.exe"));
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_EQ(state.entries[0].snapshot.window_title, "Song - Spotify");
  EXPECT_EQ(state.entries[0].window_identity, "10:1:2:500");

  // Only the window title changes while the session disappears: the entry stays, marked
  // unavailable, and still follows the window's title.
  procs[0].window_title = "Spotify Premium";
  EXPECT_TRUE(catalog_update(state, {}, procs, std::nullopt));
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_FALSE(state.entries[0].snapshot.available);
  EXPECT_EQ(state.entries[0].snapshot.window_title, "Spotify Premium");
  // The same inputs a second time leave the state equal, so the update reports no change.
  EXPECT_FALSE(catalog_update(state, {}, procs, std::nullopt));

  // A new identity for the same app means the window the entry remembered is gone, so the
  // unavailable entry is dropped on the next update.
  procs[0].window_identity = "10:1:3:500";  // another run of the process
  // An update made for a caller (a prepare) records its events inside the caller's span.
  auto span = base::log::span(base::log::Level::Info, "pordavix_core::server", "selected_playback");
  EXPECT_TRUE(catalog_update(state, {}, procs, std::nullopt, span));
  EXPECT_TRUE(state.entries.empty());
  // The three events are the new session, its change to unavailable with the new title, and its
  // removal.
  EXPECT_EQ(catalog_events(capture.sink()),
            (std::vector<std::string>{"session_changed", "session_changed", "session_removed"}));
  // Only the last record, made by the update that was given the span, is checked to carry exactly
  // that span.
  EXPECT_EQ(capture->with_message("catalog playback trace").back().span_names,
            std::vector<std::string>{"selected_playback"});
}

// Session a vanishes while its window remains, so a and b are both kept.
TEST(CatalogUpdate, SessionComingBackReplacesItsEntryInPlace) {
  CatalogState state;
  std::vector<PlayerProcess> procs = {proc("a", "1:0:1:10", "A"), proc("b", "2:0:1:20", "B")};
  catalog_update(state, {snap("a"), snap("b")}, procs, std::nullopt);
  catalog_update(state, {snap("b")}, procs, std::nullopt);
  // Here b vanishes and a returns. The result shows that a returning session takes back its old
  // position, a kept entry keeps its place, and a new session (c) is appended at the end.
  catalog_update(state, {snap("c", "x"), snap("a")}, procs, std::nullopt);
  ASSERT_EQ(state.entries.size(), 3u);
  EXPECT_EQ(state.entries[0].snapshot.id, "a");
  EXPECT_TRUE(state.entries[0].snapshot.available);
  EXPECT_EQ(state.entries[1].snapshot.id, "b");
  EXPECT_FALSE(state.entries[1].snapshot.available);
  EXPECT_EQ(state.entries[2].snapshot.id, "c");
}

// The cases show how a window is chosen. App id and title compare without case, including accented
// letters ("ÉTÉ" against "été"). A title that is only spaces, or that no window holds, falls back
// to the first window of the app. A session whose id names no process can still match through its
// app name against a display name, but only when exactly one process has it.
TEST(CatalogUpdate, ChoosingThePlayersWindow) {
  struct Case {
    const char* name;
    SessionSnapshot session;
    std::vector<PlayerProcess> procs;
    std::optional<std::string> identity;
  };
  const std::vector<Case> cases = {
      {"the window whose title holds the media title",
       snap("Chrome", "ÉTÉ"),
       {proc("chrome", "1:0:1:1", "Inbox"), proc("CHROME", "1:0:1:2", "été - YouTube")},
       "1:0:1:2"},
      {"a blank title takes the first", snap("Chrome", " \u00a0"),
       {proc("chrome", "1:0:1:1", "Inbox"), proc("chrome", "1:0:1:2", "x")}, "1:0:1:1"},
      {"no title in any window takes the first", snap("Chrome", "Song"),
       {proc("chrome", "1:0:1", std::nullopt), proc("chrome", "1:0:1:2", "x")}, "1:0:1"},
      {"one process with the display name", snap("308046B0AF4A39CB", "Song", "Firefox"),
       {proc("firefox.exe", "5:0:1:9", "Song", "FIREFOX")}, "5:0:1:9"},
      {"two processes with the display name: none", snap("308046B0AF4A39CB", "Song", "Firefox"),
       {proc("firefox.exe", "5:0:1:9", "Song", "Firefox"), proc("firefox.exe", "6:0:1", std::nullopt, "Firefox")},
       std::nullopt},
      {"no process at all", snap("x"), {proc("y", "7:0:1", std::nullopt)}, std::nullopt},
  };
  for (const auto& c : cases) {
    CatalogState state;
    auto session = c.session;
    // A window title set by the session itself must never survive an update. It is overwritten by
    // the matched window's title, or cleared when no window matched.
    session.window_title = "from the media thread";  // always replaced
    catalog_update(state, {session}, c.procs, std::nullopt);
    ASSERT_EQ(state.entries.size(), 1u) << c.name;
    EXPECT_EQ(state.entries[0].window_identity, c.identity) << c.name;
    EXPECT_NE(state.entries[0].snapshot.window_title, "from the media thread") << c.name;
  }
}

// Both processes are present, so the first update matches a and b to windows.
TEST(CatalogUpdate, EmptyProcessListDropsUnavailableAndMatchesNothing) {
  CatalogState state;
  catalog_update(state, {snap("a"), snap("b")}, {proc("a", "1:0:1:1", "A"), proc("b", "2:0:1:2", "B")}, "zzz");
  // Session b vanishes but its window is still listed, so its entry is kept and there are two
  // entries.
  catalog_update(state, {snap("a")}, {proc("a", "1:0:1:1", "A"), proc("b", "2:0:1:2", "B")}, "zzz");
  ASSERT_EQ(state.entries.size(), 2u);
  // With no processes at all, the unavailable b has no window to justify it and is dropped. The
  // live a loses its identity and window title.
  catalog_update(state, {snap("a")}, {}, "zzz");
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_EQ(state.entries[0].window_identity, std::nullopt);
  EXPECT_EQ(state.entries[0].snapshot.window_title, std::nullopt);
  // The current id is kept even when no entry has it.
  EXPECT_EQ(state.active_session_id, "zzz");
}

// Two updates that differ only in position_updated_at, or only in the active id, still count as
// changes. They produce no trace event, which only a status change does here.
TEST(CatalogUpdate, ChangeDetectionUsesFullEquality) {
  CatalogState state;
  auto s = snap("a");
  // An empty process list gives the entry no window, but a live session is kept anyway.
  catalog_update(state, {s}, {}, "a");
  EXPECT_FALSE(catalog_update(state, {s}, {}, "a"));
  s.position_updated_at += 1;
  base::log::ScopedCapture capture;
  EXPECT_TRUE(catalog_update(state, {s}, {}, "a"));
  EXPECT_TRUE(catalog_events(capture.sink()).empty());  // a change the log does not follow
  EXPECT_TRUE(catalog_update(state, {s}, {}, std::nullopt));
  EXPECT_FALSE(catalog_update(state, {s}, {}, std::nullopt));
  s.status = PlaybackStatus::Paused;
  EXPECT_TRUE(catalog_update(state, {s}, {}, std::nullopt));
  EXPECT_EQ(catalog_events(capture.sink()), std::vector<std::string>{"session_changed"});
}

// --- the worker over a scripted backend --------------------------------------------------------

// Counts the worker's process-list reads (one per tick, plus one per unknown session).
class CountingBackend final : public MediaBackend {
 public:
  // Forwards every call to the shared fake, so tests script the fake while the catalog sees this
  // wrapper.
  explicit CountingBackend(std::shared_ptr<FakeMediaBackend> f) : fake(std::move(f)) {}
  std::vector<SessionSnapshot> list_sessions() const override { return fake->list_sessions(); }
  std::optional<std::string> active_session_id() const override { return fake->active_session_id(); }
  std::expected<void, MediaError> run_command(std::string_view id, MediaCommand c, base::log::Span s) override {
    return fake->run_command(id, std::move(c), std::move(s));
  }
  std::optional<Artwork> session_artwork(std::string_view id) override { return fake->session_artwork(id); }
  std::optional<base::Receiver<MediaEvent>> take_media_events() override { return fake->take_media_events(); }
  // The count is raised under the mutex and the waiters are notified after the lock is released. A
  // test blocked in wait_reads then wakes as soon as the worker's read reaches the target.
  std::vector<PlayerProcess> player_processes() override {
    auto out = fake->player_processes();
    {
      std::lock_guard lock(mutex);
      ++process_reads;
    }
    cv.notify_all();
    return out;
  }
  std::expected<void, MediaError> run_selected_command(std::string_view id, MediaCommand c, base::log::Span s) override {
    return fake->run_selected_command(id, std::move(c), std::move(s));
  }
  std::expected<PlayerKeys, MediaError> run_command_with(std::string_view id, MediaCommand c, bool sel,
                                                         base::log::Span s) override {
    return fake->run_command_with(id, std::move(c), sel, std::move(s));
  }
  bool session_is_live(std::string_view id) override { return fake->session_is_live(id); }
  std::expected<SessionSnapshot, MediaError> prepare_session(std::string_view id, std::optional<std::string> w,
                                                             base::log::Span s) override {
    return fake->prepare_session(id, std::move(w), std::move(s));
  }
  // Blocks until at least n reads have happened. The test fails if that takes more than 10 s.
  void wait_reads(std::size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return process_reads >= n; }));
  }
  // Takes the lock because the worker thread raises the count concurrently.
  std::size_t reads() {
    std::lock_guard lock(mutex);
    return process_reads;
  }

  std::shared_ptr<FakeMediaBackend> fake;
  std::mutex mutex;
  std::condition_variable cv;
  // The reads counted so far. It is guarded by mutex and read only through wait_reads and reads.
  std::size_t process_reads = 0;
};

// Each test gets a catalog over the counting backend, whose single session "a" is also the active
// one.
class CatalogWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)MediaDriver::install_fresh();  // creation reads the (empty) emulated process list
    // The sessions and active id are set before create, so the catalog's first state already holds
    // "a".
    fake->set_sessions({snap("a")});
    fake->set_active_session_id("a");
    // A 5 ms interval makes the worker tick often enough for the waits below to pass quickly.
    auto created = PlayerCatalog::create(inner, {.refresh_interval = std::chrono::milliseconds(5)});
    ASSERT_TRUE(created.has_value());
    catalog = *created;
    // The event receiver can be taken only once. A later take_media_events gives nothing (see
    // ForwardsMediaEvents).
    events = std::move(*catalog->take_media_events());
  }
  // Dropping the catalog here stops its worker while the fake and the counting backend still
  // exist.
  void TearDown() override { catalog.reset(); }

  std::shared_ptr<FakeMediaBackend> fake = std::make_shared<FakeMediaBackend>();
  std::shared_ptr<CountingBackend> inner = std::make_shared<CountingBackend>(fake);
  std::shared_ptr<PlayerCatalog> catalog;
  base::Receiver<MediaEvent> events;
};

TEST_F(CatalogWorker, TicksSendOnlyChanges) {
  EXPECT_EQ(catalog->list_sessions().size(), 1u);  // creation already read the sessions
  // Waiting for five more process reads lets at least several ticks pass over unchanged state, and
  // none of them may have sent an event.
  inner->wait_reads(inner->reads() + 5);
  EXPECT_EQ(events.try_recv().error(), base::RecvError::Empty);

  // A new session in the fake is picked up by a tick and sent as one SessionsChanged.
  fake->upsert_session(snap("b"));
  EXPECT_EQ(events.recv_for(std::chrono::seconds(10)), MediaEvent{MediaEvent::SessionsChanged{}});
  EXPECT_EQ(catalog->list_sessions().size(), 2u);
  // A change of the active id alone is also a change worth an event.
  fake->set_active_session_id("b");
  EXPECT_EQ(events.recv_for(std::chrono::seconds(10)), MediaEvent{MediaEvent::SessionsChanged{}});
  EXPECT_EQ(catalog->active_session_id(), "b");
}

// With a one-hour interval, only the ManualClock can make the second tick come due. This shows the
// worker waits on the catalog's clock, not on real time.
TEST(CatalogClock, TicksFollowTheCatalogsClock) {
  (void)MediaDriver::install_fresh();
  auto inner = std::make_shared<CountingBackend>(std::make_shared<FakeMediaBackend>());
  auto clock = std::make_shared<base::ManualClock>();
  auto created = PlayerCatalog::create(inner, {.refresh_interval = std::chrono::hours(1), .clock = clock});
  ASSERT_TRUE(created.has_value());
  // The first tick runs at once, without any advance of the clock.
  inner->wait_reads(1);  // the first tick is due at once
  clock->advance(std::chrono::hours(1));
  inner->wait_reads(2);
}

TEST_F(CatalogWorker, ForwardsMediaEventsAndAnswersEverySessionsChanged) {
  // The first read comes from the worker's first tick. From here on, the worker is running and
  // listening to the inner events.
  inner->wait_reads(1);
  const Artwork art{"image/png", {1}};
  fake->emit(MediaEvent::MediaReset{"a"});
  fake->emit(MediaEvent::SessionsChanged{});
  fake->emit(MediaEvent::ArtworkChanged{"a", art});
  // The inner events come out in the order they were emitted, each unchanged.
  EXPECT_EQ(events.recv_for(std::chrono::seconds(10)), MediaEvent{MediaEvent::MediaReset{"a"}});
  EXPECT_EQ(events.recv_for(std::chrono::seconds(10)), MediaEvent{MediaEvent::SessionsChanged{}});
  EXPECT_EQ(events.recv_for(std::chrono::seconds(10)), (MediaEvent{MediaEvent::ArtworkChanged{"a", art}}));
  EXPECT_FALSE(catalog->take_media_events().has_value());
  // The emulated desktop was reset empty in SetUp, so no processes are listed.
  EXPECT_TRUE(catalog->player_processes().empty());

  // After the inner channel closes, ticks still refresh.
  fake->close_events();
  fake->upsert_session(snap("b"));
  for (;;) {
    auto e = events.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(e.has_value());
    if (catalog->list_sessions().size() == 2u) break;
  }
}

TEST_F(CatalogWorker, OperationsPassThroughToTheInnerBackend) {
  // Only the fake's run_command_with is made to fail, yet both calls below get the error. So a
  // plain run_command also reaches that path.
  fake->fail("run_command_with", MediaError::unsupported());
  EXPECT_EQ(catalog->run_command("a", MediaCommand::Play{}).error(), MediaError::unsupported());
  EXPECT_EQ(catalog->run_command_with("a", MediaCommand::Play{}, true).error(), MediaError::unsupported());
  EXPECT_TRUE(catalog->session_is_live("a"));
  fake->set_artwork("a", Artwork{"image/png", {2}});
  EXPECT_EQ(catalog->session_artwork("a"), (Artwork{"image/png", {2}}));
}

TEST_F(CatalogWorker, PrepareNeedsAnEntry) {
  base::log::ScopedCapture capture;
  auto span = base::log::span(base::log::Level::Info, "pordavix_core::server", "selected_playback");
  // An id with no catalog entry is refused as unavailable, without asking the inner backend.
  EXPECT_EQ(catalog->prepare_session("nope", "1:2:3:4", span).error(), MediaError::unavailable());
  EXPECT_EQ(catalog_events(capture.sink()), (std::vector<std::string>{"prepare_begin", "prepare_record_missing"}));
  // A live entry without identity goes to the inner backend without one; its failure passes.
  fake->fail("prepare_session", MediaError::session_not_found("a"));
  // The entry for a has no window identity because the process list is empty. The prepare still
  // goes to the inner backend, and its error comes back unchanged.
  EXPECT_EQ(catalog->prepare_session("a", "1:2:3:4", span).error(), MediaError::session_not_found("a"));
  auto calls = fake->calls_of("prepare_session");
  ASSERT_EQ(calls.size(), 1u);
  // The caller's identity is not passed on, because the entry itself has none.
  EXPECT_EQ(calls[0].window_identity, std::nullopt);
  EXPECT_EQ(catalog_events(capture.sink()).back(), "prepare_backend_failed");
  // The prepare's events are recorded inside the caller's span.
  for (const auto& e : capture->with_message("catalog playback trace")) {
    // Records from the worker's ticks can appear in the same capture, outside the span, so only
    // the prepare's own records are checked.
    if (!e.fields["event"].get<std::string>().starts_with("prepare_")) continue;
    EXPECT_EQ(e.span_names, std::vector<std::string>{"selected_playback"}) << e.json_line;
  }
}

// --- over the media thread on the emulated desktop ----------------------------------------------

class CatalogOnDesktop : public MediaThreadFixture {
 protected:
  void SetUp() override {
    // One player with an executable, a titled window and a live session, as the catalog sees it on
    // creation.
    player = driver.add_player({.exe_file = u"Spotify.exe", .window_title = u"Song - Spotify",
                                .session = session_spec(u"Spotify.exe", u"Song", 4)});
    MediaOptions options;
    // A 200 ms prepare window polled every 5 ms keeps a failing prepare short in real time.
    options.prepare_window = std::chrono::milliseconds(200);
    options.prepare_poll = std::chrono::milliseconds(5);
    auto started = WindowsMedia::start(options);
    ASSERT_TRUE(started.has_value());
    auto created = PlayerCatalog::create(*started, {.refresh_interval = interval()});
    ASSERT_TRUE(created.has_value());
    catalog = *created;
    catalog_rx = std::move(*catalog->take_media_events());
  }
  void TearDown() override { catalog.reset(); }
  // Virtual so that a subclass can space the worker's ticks out.
  virtual std::chrono::milliseconds interval() const { return std::chrono::milliseconds(20); }

  // Waits, event by event, until the catalog's list satisfies the predicate.
  bool wait_for(const std::function<bool(const std::vector<SessionSnapshot>&)>& pred) {
    // Each received event wakes the loop to recheck the list. When 10 s pass with no event, the
    // predicate is checked once more and that answer is returned.
    for (;;) {
      if (pred(catalog->list_sessions())) return true;
      if (!catalog_rx.recv_for(std::chrono::seconds(10))) return pred(catalog->list_sessions());
    }
  }

  MediaDriver::Player player;
  std::shared_ptr<PlayerCatalog> catalog;
  base::Receiver<MediaEvent> catalog_rx;
};

TEST_F(CatalogOnDesktop, ClosedPlayerStaysListedWithItsWindowTitle) {
  auto list = catalog->list_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].window_title, "Song - Spotify");
  EXPECT_TRUE(list[0].available);

  // Removing only the session keeps the player's window, so the entry stays, marked unavailable.
  driver.remove_session(*player.session);
  ASSERT_TRUE(wait_for([](const auto& l) { return l.size() == 1 && !l[0].available; }));
  // The kept entry keeps following its window's title on later ticks.
  driver.update_window(player.hwnd, [](auto& w) { w.title = u"Spotify Premium"; });
  ASSERT_TRUE(wait_for([](const auto& l) { return l.size() == 1 && l[0].window_title == "Spotify Premium"; }));

  // Ending the process takes its window away, so the entry is removed.
  driver.end_process(player.pid);
  ASSERT_TRUE(wait_for([](const auto& l) { return l.empty(); }));
}

TEST_F(CatalogOnDesktop, PrepareBringsTheVanishedPlayerBack) {
  driver.remove_session(*player.session);
  ASSERT_TRUE(wait_for([](const auto& l) { return l.size() == 1 && !l[0].available; }));
  // The hook adds a new session when the player's window is brought to the foreground, as a player
  // that registers again when raised.
  driver.on_foreground([&](std::uint64_t) { driver.add_session(session_spec(u"Spotify.exe", u"Again", 4)); });
  // Passing no identity leaves the choice of window to the catalog's own record, which still holds
  // the player's window.
  auto snapshot = catalog->prepare_session("Spotify.exe", std::nullopt);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(snapshot->title, "Again");
  EXPECT_EQ(driver.foreground_window(), player.hwnd);
  // The catalog was updated before the answer.
  auto list = catalog->list_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].available);
  EXPECT_EQ(list[0].title, "Again");
}

// No hook brings a session back, so the 200 ms prepare window runs out.
TEST_F(CatalogOnDesktop, PrepareFailsWhenThePlayerDoesNotComeBackOrIsGone) {
  driver.remove_session(*player.session);
  ASSERT_TRUE(wait_for([](const auto& l) { return l.size() == 1 && !l[0].available; }));
  EXPECT_EQ(catalog->prepare_session("Spotify.exe", std::nullopt).error(), MediaError::unavailable());
  // The window was not minimised, so the only window call is the raise itself.
  EXPECT_EQ(driver.window_calls().size(), 1u);  // raised, but no session returned

}

// A catalog whose worker refreshes the process list only at its start.
class CatalogWithoutTicks : public CatalogOnDesktop {
 protected:
  // One hour between ticks means that, after the first tick, no tick runs during a test.
  std::chrono::milliseconds interval() const override { return std::chrono::hours(1); }
  // The worker's first tick is due at once: let it pass (its snapshot follows the one taken by
  // create), so that no tick can refresh the process list in the middle of a test.
  void SetUp() override {
    CatalogOnDesktop::SetUp();
    // One process snapshot comes from create and one from the worker's immediate first tick. Once
    // both are seen, the state stays as it is until the test changes it.
    ASSERT_TRUE(pordavix::test::wait_until([&] { return driver.call_count("CreateToolhelp32Snapshot") >= 2; }));
  }
};

TEST_F(CatalogWithoutTicks, PrepareOfAPlayerWhoseWindowIsGoneDoesNotAskTheMediaThread) {
  driver.remove_session(*player.session);
  ASSERT_TRUE(wait_for([](const auto& l) { return l.size() == 1 && !l[0].available; }));
  // The catalog still holds the old identity, because no tick will refresh it.
  driver.remove_window(player.hwnd);  // the catalog has not seen this yet
  base::log::ScopedCapture capture;
  // The prepare checks the recorded identity against the current process list itself, finds the
  // window gone, and fails before the media thread is asked.
  EXPECT_EQ(catalog->prepare_session("Spotify.exe", std::nullopt).error(), MediaError::unavailable());
  EXPECT_TRUE(driver.window_calls().empty());
  EXPECT_EQ(catalog_events(capture.sink()),
            (std::vector<std::string>{"prepare_begin", "prepare_identity_checked", "prepare_identity_gone"}));
  // No native trace shows that the media thread was never involved.
  EXPECT_TRUE(capture->with_message("native playback trace").empty());
}

TEST_F(CatalogOnDesktop, DropStopsTheWorkerAndTheMediaThread) {
  catalog.reset();
  // Dropping the last reference stops the worker, which closes the event channel. The loop drains
  // the channel until recv reports it closed.
  while (catalog_rx.recv()) {
  }  // the catalog's channel closes
  // After the drop, no platform subscription or emulated object is left behind.
  EXPECT_EQ(driver.manager_subscription_count(), 0u);
  EXPECT_EQ(driver.live_objects(), 0);
}

TEST(StartMediaBackend, StartsTheCatalogOverTheMediaThreadOrGivesTheStartText) {
  auto driver = MediaDriver::install_fresh();
  driver.add_player({.exe_file = u"vlc.exe", .window_title = u"VLC", .session = session_spec(u"vlc.exe")});
  // start_media_backend builds the media thread and a catalog over it. The window title shows the
  // catalog's matching is already in place.
  auto media = start_media_backend();
  ASSERT_TRUE(media.has_value()) << media.error();
  auto list = (*media)->list_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].window_title, "VLC");
  EXPECT_TRUE((*media)->take_media_events().has_value());
  // Dropping the backend before the crash is scripted keeps the two starts apart.
  media->reset();

  // Making the activation factory crash ends the media thread before it starts. The start failure
  // then comes back as its text.
  driver.crash("GetActivationFactory");
  EXPECT_EQ(start_media_backend().error(), "platform error: media thread exited before starting");
}

}  // namespace
}  // namespace pordavix::core
