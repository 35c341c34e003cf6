/*
 * Tests the random identifier helpers, hex encoding and hashing helpers, constant-time comparison,
 * and clock conversions, including a manual clock that moves only when told.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"

using namespace pordavix::base;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SysClock = std::chrono::system_clock;

TEST(Ids, UuidV4Shape) {
  // The pattern requires the version digit 4 and a variant digit of 8, 9, a or b.
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // All 200 ids must differ.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, RandomHexTokenAndBelow) {
  auto t = random_hex_token(32);
  // 32 bytes give 64 characters, two hex digits per byte.
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, random_hex_token(32));
  EXPECT_EQ(random_hex_token(0), "");
  // Bounds of 0 and 1 both give 0, so a zero bound does not fail.
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(3), 3u);
}

// Select loops use it to pick the first source to poll: every value must come up about as often.
TEST(Ids, RandomBelowIsEven) {
  std::array<int, 4> counts{};
  for (int i = 0; i < 4000; ++i) ++counts[random_below(4)];
  for (int c : counts) {
    // About 1000 per value is expected; the margin of 200 either way allows for chance.
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
}

TEST(Hash, HexLower) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(bytes)), "00017f80abff");
  EXPECT_EQ(hex_lower(std::string_view("\x0f\xf0", 2)), "0ff0");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Hash, Sha256AndShortSessionId) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // UTF-8 bytes of the text, not code units of anything else.
  EXPECT_EQ(sha256_hex("\xc3\xa9"), sha256_hex(std::string{'\xc3', '\xa9'}));
  EXPECT_EQ(short_session_id(""), "e3b0c44298fc");
  EXPECT_EQ(short_session_id("abc"), "ba7816bf8f01");
  // The short id is the first 12 hex digits of the SHA-256 hex, as the two lines above show,
  // whatever the input length.
  EXPECT_EQ(short_session_id(std::string(10000, 'x')).size(), 12u);
}

TEST(Hash, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(Clock, UnixMillisecondsTruncatedAndZeroBefore1970) {
  const SysClock::time_point epoch{};
  struct Case {
    SysClock::duration since_epoch;
    std::uint64_t expected;
  } cases[] = {
      {microseconds(900), 0},           // 00:00:00.0009
      {milliseconds(1500), 1500},       // 00:00:01.5
      {microseconds(1999), 1},          // truncated, not rounded
      {microseconds(-1), 0},            // just before 1970
      {-hours(24 * 365), 0},            // a year before
      {seconds(1'781'481'600), 1'781'481'600'000},
  };
  // unix_ms_of truncates to whole milliseconds and clamps any time before the epoch to 0: 1999 µs
  // gives 1, and -1 µs gives 0.
  for (const auto& c : cases) EXPECT_EQ(unix_ms_of(epoch + c.since_epoch), c.expected);
  EXPECT_GT(unix_time_ms(), 1'600'000'000'000u);
  EXPECT_GE(pordavix::base::system_clock()->unix_ms(), 1'600'000'000'000u);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  // Starts at Unix time 1000 ms. advance moves both now and unix_ms, while set_unix_ms changes
  // only the wall time and leaves now where it was.
  ManualClock c(1000);
  auto t0 = c.now();
  EXPECT_EQ(c.now(), t0);
  c.advance(milliseconds(250));
  EXPECT_EQ(c.now() - t0, milliseconds(250));
  EXPECT_EQ(c.unix_ms(), 1250u);
  c.set_unix_ms(5);
  EXPECT_EQ(c.unix_ms(), 5u);
  EXPECT_EQ(c.now() - t0, milliseconds(250));
}
