/*
 * Checks that enum_names builds, at compile time, the list of names an enum's name function gives
 * for successive values from zero. The list follows the enumerators' order and ends at the first
 * value that has no name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "base/enum_names.hpp"

using namespace pordavix::base;

namespace {

enum class Mode : std::uint8_t { Off, On, Auto };

constexpr std::string_view mode_name(Mode m) {
  switch (m) {
    case Mode::Off: return "off";
    case Mode::On: return "on";
    case Mode::Auto: return "auto";
  }
  // Reached only for values that are not enumerators; the empty result is what enum_names treats
  // as having no name.
  return {};
}

// A value past the last enumerator has no name, so the list ends there.
enum class Gap : std::uint8_t { A, B, C = 5 };

constexpr std::string_view gap_name(Gap g) {
  switch (g) {
    case Gap::A: return "a";
    case Gap::B: return "b";
    case Gap::C: return "c";
  }
  return {};
}

TEST(EnumNames, ListsTheNamesInTheEnumeratorsOrder) {
  constexpr auto names = enum_names<Mode, mode_name>();
  static_assert(names.size() == 3);
  EXPECT_EQ(names[0], "off");
  EXPECT_EQ(names[1], "on");
  EXPECT_EQ(names[2], "auto");
}

TEST(EnumNames, EndsAtTheFirstValueWithoutAName) {
  constexpr auto names = enum_names<Gap, gap_name>();
  // Value 2 has no name, so the list stops before C at 5 and holds only a and b.
  static_assert(names.size() == 2);
  EXPECT_EQ(names[1], "b");
}

}  // namespace
