#pragma once
// The system's tagged unions (commands, events, requests, messages) share this shape: a value of
// one alternative, made implicitly from any of them, asked with is<T>() and get_if<T>(), and
// dispatched with base::match (base/match.hpp), which fails the build when an alternative has
// no handler. A union names its alternatives as nested types of a struct of its own and derives
// from that struct and from OneOf:
//
//   struct ThingKinds { struct A {...}; struct B {...}; };
//   struct Thing : ThingKinds, base::OneOf<ThingKinds::A, ThingKinds::B> { using OneOf::OneOf; };
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace pordavix::base {

template <class... Alternatives>
struct OneOf {
  using Variant = std::variant<Alternatives...>;
  Variant value;

  OneOf() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  OneOf(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // The alternative's position in the list.
  [[nodiscard]] std::size_t index() const { return value.index(); }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  [[nodiscard]] T* get_if() {
    return std::get_if<T>(&value);
  }

  bool operator==(const OneOf&) const = default;
};

}  // namespace pordavix::base
