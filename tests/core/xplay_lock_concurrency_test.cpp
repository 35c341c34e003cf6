// link: pordavix_core_server
// Two phones asking for exclusive play at once: the second waits on control_lock until the
// first has answered, and only then starts its own sequence.
#include <gtest/gtest.h>

#include "handler_support.hpp"
#include "support/wait.hpp"
#include "xplay_support.hpp"

namespace pordavix::core::testing {
namespace {

using namespace std::chrono_literals;
using Status = PlaybackStatus;

// Fixture that adds a log capture to ServiceFixture, whose media, rt and shared members the test
// drives. Declaring the capture here makes it record every event the two handlers log.
class ExclusivePlayLock : public ServiceFixture {
 protected:
  base::log::ScopedCapture capture;
};

TEST_F(ExclusivePlayLock, SecondRequestWaitsForTheFirstsReply) {
  // Both sessions start paused. When the second request runs, "a" is already playing because the
  // first request played it, and the second request names "a" in its pause list.
  media->set_sessions({xsession("a", Status::Paused), xsession("b", Status::Paused)});
  obey_commands(*media);
  auto first = authenticated_phone("dev-1");
  auto second = authenticated_phone("dev-2");
  // With prepare_session held at the gate, the first request stops inside its prepare step. The
  // trace order shows it already holds control_lock at that point.
  auto gate = media->block("prepare_session");

  auto one = boost::asio::co_spawn(rt.executor(),
                                   handle_client_message(shared, first->state, first->writer,
                                                         R"({"type":"play_session","request_id":"r1","session_id":"a"})"),
                                   boost::asio::use_future);
  // Waiting until one call has entered the gate makes sure r1 owns the lock before r2 is spawned.
  // Without this wait, either request could reach the lock first and the expected order would not
  // hold.
  ASSERT_TRUE(gate->wait_entered(1));
  auto two = boost::asio::co_spawn(
      rt.executor(),
      handle_client_message(shared, second->state, second->writer,
                            R"({"type":"play_session","request_id":"r2","session_id":"b","pause_session_ids":["a"]})"),
      boost::asio::use_future);
  // Exactly one lock waiter, still only one gate entry and no reply to the second phone together
  // show that r2 is queued on the lock and has not started preparing.
  ASSERT_TRUE(pordavix::test::wait_until([&] { return shared->control_lock.waiter_count() != 0; }));
  ASSERT_EQ(shared->control_lock.waiter_count(), 1u);
  EXPECT_EQ(gate->entered(), 1u);
  EXPECT_TRUE(second->writer.texts().empty());

  // Releasing the gate lets r1 play, reply and drop the lock, which r2 then takes. Each get()
  // rethrows any exception from its coroutine.
  gate->release();
  one.get();
  two.get();
  EXPECT_EQ(first->writer.take().at(0).dump(), R"({"request_id":"r1","type":"playback_result"})");
  EXPECT_EQ(second->writer.take().at(0).dump(), R"({"request_id":"r2","type":"playback_result"})");

  // The handler's events of both requests, in the order they happened.
  std::vector<std::string> order;
  // Phase events other than "begin" are skipped, so only phase starts and the handler's phase-less
  // events remain. The span's request_tag tells which request logged the event.
  for (const auto& e : capture->with_message("playback trace")) {
    const std::string event = e.fields.value("event", "");
    if (e.fields.contains("phase") && event != "begin") continue;
    const std::string who = e.span_fields.value("request_tag", "") == base::short_session_id("r1") ? "r1 " : "r2 ";
    order.push_back(who + (e.fields.contains("phase") ? e.fields.value("phase", "") + " " : "") + event);
  }
  // "r2 request_received" falls between r1's prepare and play, so r2 arrived while r1 was blocked.
  // "r2 lock_acquired" comes only after "r1 response_sent".
  EXPECT_EQ(order, (std::vector<std::string>{"r1 request_received", "r1 lock_acquired", "r1 prepare_target begin",
                                             "r2 request_received", "r1 play_target begin", "r1 request_finished",
                                             "r1 response_sent", "r2 lock_acquired", "r2 prepare_target begin",
                                             "r2 pause_other begin", "r2 play_target begin", "r2 request_finished",
                                             "r2 response_sent"}));
  // "a" is played by r1 and then paused by r2 before "b" plays.
  EXPECT_EQ(sent_commands(*media), (std::vector<std::string>{"a:play", "a:pause", "b:play"}));
  EXPECT_FALSE(shared->control_lock.is_locked());
}

}  // namespace
}  // namespace pordavix::core::testing
