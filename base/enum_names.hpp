#pragma once
// The names of an enum's enumerators as one list, taken from the function that names each of
// them. That function is a switch over every enumerator (the build fails on one it leaves out)
// that gives an empty name to any other value; the list is its names for 0, 1, 2, ... up to the
// first empty one. So the switch is the only place that knows the names, and a new enumerator
// joins the list as soon as it has its case. For enums whose enumerators are 0, 1, 2, ... with
// a fixed underlying type.
//
//   constexpr std::string_view mode_name(Mode m) {
//     switch (m) { case Mode::Off: return "off"; case Mode::On: return "on"; }
//     return {};
//   }
//   constexpr auto kModeNames = base::enum_names<Mode, mode_name>();  // {"off", "on"}
#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>

namespace pordavix::base {

namespace enum_names_detail {

template <class E, std::string_view (*Name)(E)>
consteval std::size_t count() {
  static_assert(std::is_enum_v<E>);
  using U = std::underlying_type_t<E>;
  std::size_t n = 0;
  while (n <= static_cast<std::size_t>(std::numeric_limits<U>::max()) && !Name(static_cast<E>(n)).empty()) ++n;
  return n;
}

}  // namespace enum_names_detail

// The name of each enumerator at its value's index.
template <class E, std::string_view (*Name)(E)>
consteval auto enum_names() {
  std::array<std::string_view, enum_names_detail::count<E, Name>()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Name(static_cast<E>(i));
  return names;
}

}  // namespace pordavix::base
