#pragma once
// Dispatch over a closed set of alternatives, checked by the compiler:
//
//   base::match(request,
//               [&](Request::Refresh& r) { ... },
//               [&](Request::Stop&) { ... });
//
// calls the one handler that takes the alternative the value holds (a OneOf or a std::variant,
// passed on with its constness and value category) and returns what it returns; every handler
// returns the same type. The build fails when an alternative has no handler, so a new one is
// handled everywhere before it compiles. A handler that takes any type (`[](auto&)`) is refused
// for the same reason; a handler may still serve a group that a constraint names, as
// `[](const auto& m) requires std::is_empty_v<...>`.
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace pordavix::base {

// Lambdas as one overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

namespace match_detail {

// A type that no handler names on purpose: a handler that takes it takes anything.
struct Unlisted {
  int unused = 0;
};

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

// The std::variant inside a value: itself, or a OneOf's `value`, with the value's qualifiers.
template <class V>
constexpr auto&& variant_of(V&& v) {
  if constexpr (IsVariant<std::remove_cvref_t<V>>::value)
    return std::forward<V>(v);
  else
    return std::forward<V>(v).value;
}

// Fails to compile, naming the alternative, when no handler takes it.
template <class Alternative, class Handlers, class Argument>
constexpr bool has_handler() {
  static_assert(std::is_invocable_v<Handlers, Argument>,
                "base::match: an alternative has no handler (it is named as `Alternative` above)");
  return std::is_invocable_v<Handlers, Argument>;
}

template <class Handlers, class Variant, std::size_t... I>
constexpr bool every_alternative_handled(std::index_sequence<I...>) {
  return (has_handler<std::variant_alternative_t<I, std::remove_cvref_t<Variant>>, Handlers,
                      decltype(std::get<I>(std::declval<Variant>()))>() &&
          ...);
}

// The result of the handler for the first alternative, if it has one: what a dispatch that did
// not compile stands for, so that its errors are the ones above and not the caller's.
template <class Handlers, class Argument, bool = std::is_invocable_v<Handlers, Argument>>
struct ResultOf {
  using type = void;
};
template <class Handlers, class Argument>
struct ResultOf<Handlers, Argument, true> {
  using type = std::invoke_result_t<Handlers, Argument>;
};
// Declared only: never called, since the build has failed when it is named.
template <class R>
R unhandled();

}  // namespace match_detail

template <class V, class... F>
decltype(auto) match(V&& value, F&&... handlers) {
  using Handlers = Overloaded<std::decay_t<F>...>;
  using Variant = decltype(match_detail::variant_of(std::forward<V>(value)));
  static_assert(!std::is_invocable_v<Handlers, match_detail::Unlisted&> &&
                    !std::is_invocable_v<Handlers, const match_detail::Unlisted&> &&
                    !std::is_invocable_v<Handlers, match_detail::Unlisted&&>,
                "base::match: a handler takes any type; name the alternatives it handles");
  constexpr bool handled = match_detail::every_alternative_handled<Handlers, Variant>(
      std::make_index_sequence<std::variant_size_v<std::remove_cvref_t<Variant>>>());
  // Without every handler, the errors above are the only ones.
  if constexpr (handled)
    return std::visit(Handlers{std::forward<F>(handlers)...}, match_detail::variant_of(std::forward<V>(value)));
  else
    return match_detail::unhandled<
        typename match_detail::ResultOf<Handlers, decltype(std::get<0>(std::declval<Variant>()))>::type>();
}

}  // namespace pordavix::base
