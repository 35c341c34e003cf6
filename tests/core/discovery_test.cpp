// link: pordavix_core_discovery
#include "core/discovery.hpp"

#include <gtest/gtest.h>

namespace pordavix::core {
namespace {

// Every character of the name that is not an ASCII letter, digit or hyphen becomes exactly one
// hyphen, and a multi-byte UTF-8 sequence or a lone ill-formed byte counts as one character. For
// example, the two-byte é in "Caf\xC3\xA9Bar" yields a single hyphen, giving "Caf-Bar". An empty
// name falls back to a fixed label.
TEST(DiscoveryNamesTest, HostLabelKeepsAsciiLettersAndDigitsAndHyphensEveryOtherCharacter) {
  struct Case {
    std::string name;
    std::string label;
  };
  const Case cases[] = {
      {"Kitchen PC", "Kitchen-PC"},
      {"Living Room Mini", "Living-Room-Mini"},
      {"Caf\xC3\xA9" "Bar", "Caf-Bar"},       // one non-ASCII letter, one hyphen
      {"   ", "---"},                          // three blanks
      {"", "pordavix-pc"},                     // empty name
      {"a.b_c", "a-b-c"},                      // punctuation
      {"x\xF0\x9F\x8E\xB5y", "x-y"},           // a four-byte character is one character
      {"ab\xFF" "cd", "ab-cd"},                // an ill-formed byte counts as one character
      {" lead-trail ", "-lead-trail-"},        // nothing is trimmed
      {"UPPER lower 123", "UPPER-lower-123"},  // case kept
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_host_label(c.name), c.label) << c.name;
}

// The host name is the label, a hyphen, at most eight characters of the device id, then ".local.".
// A shorter id is used whole. In the last case nine two-byte characters are cut to eight, which is
// 16 bytes.
TEST(DiscoveryNamesTest, HostNameAddsTheDeviceIdsFirstEightCharacters) {
  EXPECT_EQ(mdns_host_name("Kitchen PC", "0f3a9c1e-1111-4222-8333-444455556666"), "Kitchen-PC-0f3a9c1e.local.");
  EXPECT_EQ(mdns_host_name("Kitchen PC", "abc"), "Kitchen-PC-abc.local.");
  EXPECT_EQ(mdns_host_name("", "12345678"), "pordavix-pc-12345678.local.");
  EXPECT_EQ(mdns_host_name("pc", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "pc-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.local.");  // characters, not bytes
}

// Only the host name is sanitised; the instance name keeps its raw UTF-8. The space and é each
// become one hyphen: "Kitchen PC é" gives "Kitchen-PC--", and the id suffix adds a third hyphen.
TEST(DiscoveryNamesTest, AnnouncementNamesThePcItsPortAndIdInTxtOrder) {
  const auto s = build_service_announcement("Kitchen PC \xC3\xA9", 47123, "0f3a9c1e-1111-4222-8333-444455556666");
  EXPECT_EQ(s.instance_name, "Kitchen PC \xC3\xA9");
  EXPECT_EQ(s.service_type, "_pordavix._tcp.local.");
  EXPECT_EQ(s.full_name(), "Kitchen PC \xC3\xA9._pordavix._tcp.local.");
  EXPECT_EQ(s.host_name, "Kitchen-PC---0f3a9c1e.local.");
  EXPECT_EQ(s.port, 47123);
  ASSERT_EQ(s.txt.size(), 3u);
  EXPECT_EQ(s.txt[0], (std::pair<std::string, std::string>{"id", "0f3a9c1e-1111-4222-8333-444455556666"}));
  EXPECT_EQ(s.txt[1], (std::pair<std::string, std::string>{"name", "Kitchen PC \xC3\xA9"}));
  EXPECT_EQ(s.txt[2], (std::pair<std::string, std::string>{"ver", "1"}));
}

}  // namespace
}  // namespace pordavix::core
