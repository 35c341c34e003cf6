/*
 * Tests that match calls the handler for the alternative a OneOf or a std::variant holds. A
 * constrained generic handler may cover a group of alternatives. The value's category is passed
 * on, so an rvalue lets a handler move out of it and an lvalue lets a handler modify it in place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "base/match.hpp"
#include "base/one_of.hpp"

using namespace pordavix::base;

namespace {

// The alternatives are nested in a base so that Shape inherits their names and they can be written
// Shape::Circle.
struct ShapeKinds {
  struct Circle {
    int radius = 0;
  };
  struct Label {
    std::unique_ptr<std::string> text;  // move-only: shows that a handler can take the value
  };
  struct Empty {};
  struct Blank {};
};
struct Shape : ShapeKinds, OneOf<ShapeKinds::Circle, ShapeKinds::Label, ShapeKinds::Empty, ShapeKinds::Blank> {
  using OneOf::OneOf;
};

std::string name_of(const Shape& s) {
  return match(
      s, [](const Shape::Circle& c) { return "circle " + std::to_string(c.radius); },
      [](const Shape::Label& l) { return "label " + *l.text; },
      // One handler for a group that a constraint names.
      []<class M>(const M&) -> std::string
        requires std::is_empty_v<M>
      { return "nothing"; });
}

TEST(Match, CallsTheHandlerOfTheAlternativeHeld) {
  EXPECT_EQ(name_of(Shape::Circle{3}), "circle 3");
  EXPECT_EQ(name_of(Shape::Label{std::make_unique<std::string>("a")}), "label a");
  EXPECT_EQ(name_of(Shape::Empty{}), "nothing");
  EXPECT_EQ(name_of(Shape::Blank{}), "nothing");
}

TEST(Match, PassesTheValueOnAsItWasGiven) {
  Shape label = Shape::Label{std::make_unique<std::string>("moved")};
  std::unique_ptr<std::string> taken;
  // std::move(label) passes an rvalue, so the handlers take && and the held unique_ptr can be
  // moved out.
  match(
      std::move(label), [](Shape::Circle&&) {}, [&](Shape::Label&& l) { taken = std::move(l.text); },
      [](Shape::Empty&&) {}, [](Shape::Blank&&) {});
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "moved");

  Shape circle = Shape::Circle{1};
  match(
      circle, [](Shape::Circle& c) { c.radius = 2; }, [](Shape::Label&) {}, [](Shape::Empty&) {},
      [](Shape::Blank&) {});
  // The Circle& handler changed the value held inside circle.
  EXPECT_EQ(circle.get_if<Shape::Circle>()->radius, 2);
}

TEST(Match, TakesAPlainVariant) {
  const std::variant<int, std::string> v = std::string("x");
  EXPECT_EQ(match(v, [](int) { return 1; }, [](const std::string&) { return 2; }), 2);
}

}  // namespace
