// link: pordavix_core_media
#include <gtest/gtest.h>

#include <thread>

#include "core/media/fake_media_backend.hpp"

namespace pordavix::core {
namespace {

// Builds a snapshot whose app name copies its id, so one string scripts a session. s.id is read
// after the move into it, not the moved-from parameter.
SessionSnapshot session(std::string id) {
  SessionSnapshot s;
  s.id = std::move(id);
  s.app_name = s.id;
  return s;
}

TEST(FakeMediaBackend, ScriptsRecordsFailsAndBlocks) {
  auto media = std::make_shared<FakeMediaBackend>();
  media->set_sessions({session("a")});
  EXPECT_TRUE(media->run_command("a", MediaCommand::Pause{}).has_value());
  // An id missing from the scripted sessions fails with session_not_found carrying that id, yet
  // the call is still recorded, which is why two calls are counted next.
  EXPECT_EQ(media->run_command("b", MediaCommand::Pause{}).error(), MediaError::session_not_found("b"));
  ASSERT_EQ(media->calls().size(), 2u);
  EXPECT_EQ(media->calls()[0].command, MediaCommand{MediaCommand::Pause{}});

  // Arming a failure on run_command_with is enough to make run_selected_command fail with that
  // error, as the next line checks.
  media->fail("run_command_with", MediaError::unsupported());
  EXPECT_EQ(media->run_selected_command("a", MediaCommand::Play{}).error(), MediaError::unsupported());
  media->clear_failure("run_command_with");

  auto gate = media->block("run_command_with");
  // The call runs on its own thread because the gate holds it inside the backend until release.
  std::thread caller([&] { EXPECT_TRUE(media->run_command_with("a", MediaCommand::Next{}, false).has_value()); });
  ASSERT_TRUE(gate->wait_entered(1));
  gate->release();
  caller.join();

  auto rx = media->take_media_events();
  ASSERT_TRUE(rx.has_value());
  // The event receiver can be taken only once; a second take yields nothing.
  EXPECT_FALSE(media->take_media_events().has_value());
  EXPECT_TRUE(media->emit(MediaEvent::MediaReset{"a"}));
  EXPECT_EQ(rx->try_recv().value(), MediaEvent{MediaEvent::MediaReset{"a"}});
}

}  // namespace
}  // namespace pordavix::core
