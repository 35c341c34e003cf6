/*
 * Tests ScopedHandle through CountedTraits, whose release appends each handle to the global
 * released vector. Each test compares that vector with the expected handles in order, so a double
 * release, a missed release or a release of the invalid value 0 shows up as a wrong list. SetUp
 * clears the vector because every test shares it.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/scoped_handle.hpp"

using namespace pordavix::base;

namespace {

// Handles are small numbers, 0 holds nothing; every release is recorded.
std::vector<int> released;

struct CountedTraits {
  using Handle = int;
  static int invalid() noexcept { return 0; }
  static void release(int h) noexcept { released.push_back(h); }
};
using Counted = ScopedHandle<CountedTraits>;

class ScopedHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { released.clear(); }
};

}  // namespace

TEST_F(ScopedHandleTest, ReleasesOnceWhenItGoesAndNeverWhenEmpty) {
  {
    Counted empty;
    EXPECT_FALSE(empty);
    Counted held(7);
    EXPECT_TRUE(held);
    EXPECT_EQ(held.get(), 7);
  }
  EXPECT_EQ(released, std::vector<int>{7});
}

TEST_F(ScopedHandleTest, MovingHandsTheHandleOverAndReleasesTheTargetsOldOne) {
  {
    Counted a(1);
    Counted b(std::move(a));
    EXPECT_FALSE(a);  // a moved-from owner holds nothing
    EXPECT_EQ(b.get(), 1);
    EXPECT_TRUE(released.empty());

    Counted c(2);
    // c's own handle 2 is released by the assignment before c takes 1 from b. At scope end c
    // releases 1 and the emptied a and b release nothing, which gives {2, 1}.
    c = std::move(b);
    EXPECT_EQ(released, std::vector<int>{2});
    EXPECT_EQ(c.get(), 1);

    auto& same = c;
    c = std::move(same);  // onto itself: keeps the handle
    EXPECT_EQ(c.get(), 1);
    EXPECT_EQ(released, std::vector<int>{2});
  }
  EXPECT_EQ(released, (std::vector<int>{2, 1}));
}

TEST_F(ScopedHandleTest, ResetReleasesTheOldHandleAndKeepsTheNewOne) {
  {
    Counted h(3);
    h.reset(4);
    EXPECT_EQ(released, std::vector<int>{3});
    EXPECT_EQ(h.get(), 4);
    h.reset();
    EXPECT_FALSE(h);
    h.reset();  // nothing held: nothing released
    EXPECT_EQ(released, (std::vector<int>{3, 4}));
    h.reset(5);
  }
  EXPECT_EQ(released, (std::vector<int>{3, 4, 5}));
}

TEST_F(ScopedHandleTest, ReleaseGivesTheHandleUpWithoutReleasingIt) {
  {
    Counted h(6);
    EXPECT_EQ(h.release(), 6);
    EXPECT_FALSE(h);
  }
  EXPECT_TRUE(released.empty());
}
