// link: pordavix_platform_message_box
// needs: PORDAVIX_TEST_SWITCHES
// The answer that tests inject into every message box instead of showing it, and the record of
// each box they ask for; no box is shown, so no display is needed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/system/message_box.hpp"
#include "platform/system/test_switches.hpp"
#include "support/temp_dir.hpp"

namespace pordavix::platform {
namespace {

TEST(DeskMessageBox, TestsInjectTheAnswer) {
  const std::string variable(kMessageBoxTestSwitch);
  pordavix::test::TempDir tmp{"desk-box"};
  const auto record = tmp.path() / "boxes";
  ::setenv(variable.c_str(), ("4:" + record.string()).c_str(), 1);
  EXPECT_EQ(message_box("a\nb", "Pordavix", 0x1035), IDRETRY);
  ::setenv(variable.c_str(), "2", 1);
  EXPECT_EQ(message_box("c", "Pordavix", 0x1035), IDCANCEL);
  ::setenv(variable.c_str(), "retry", 1);
  EXPECT_EQ(message_box("d", "Pordavix", 0x1035), 0);
  ::unsetenv(variable.c_str());

  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line), (nlohmann::json{{"caption", "Pordavix"}, {"text", "a\nb"}, {"type", 0x1035}}));
  EXPECT_FALSE(std::getline(in, line)) << "only boxes with a file named are recorded";
}

}  // namespace
}  // namespace pordavix::platform
