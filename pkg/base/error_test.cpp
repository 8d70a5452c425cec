/*
 * Tests how Error chains keep causes reachable and match by identity, and how Result and Status
 * hold a value or an Error the way std::expected does.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace tessavox::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseReachable) {
  const Error root("connection refused");
  const Error dial = Error::Wrap("dial failed", root);
  // Each wrap joins the texts with ": " and keeps the previous error as its cause, so top reaches
  // root through dial.
  const Error top = Error::Wrap("connect", dial);
  EXPECT_EQ(top.Message(), "connect: dial failed: connection refused");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(*top.Cause(), dial);
  EXPECT_TRUE(top.Is(root));
  EXPECT_TRUE(top.Is(dial));
}

TEST(ErrorTest, SentinelsMatchByIdentityNotText) {
  const Error wrapped = Error::Wrap("read", ErrEndOfInput());
  EXPECT_TRUE(wrapped.Is(ErrEndOfInput()));
  EXPECT_FALSE(wrapped.Is(ErrClosedPipe()));
  // Same text, different error: not the sentinel.
  EXPECT_FALSE(Error("EOF").Is(ErrEndOfInput()));
  // A copy shares the sentinel's node, so it still matches.
  const Error copy = ErrEndOfInput();
  EXPECT_TRUE(copy.Is(ErrEndOfInput()));
}

TEST(ErrorTest, FullMessageWithCause) {
  const Error cause("boom");
  const Error err("playback error: boom", cause);
  EXPECT_EQ(err.Message(), "playback error: boom");
  EXPECT_TRUE(err.Is(cause));
}

TEST(ErrorTest, ResultAndStatus) {
  auto half = [](int v) -> Result<int> {
    // Fail yields a std::unexpected, which converts to the Result.
    if (v % 2 != 0) return Fail("odd value");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value");

  auto check = [](bool ok) -> Status {
    // The two-argument Fail wraps, giving the message "check: bad".
    if (!ok) return Fail("check", Error("bad"));
    return {};
  };
  EXPECT_TRUE(check(true).has_value());
  EXPECT_EQ(check(false).error().Message(), "check: bad");
}

// The wrappers convert and assign like std::expected.
TEST(ErrorTest, ResultAndStatusConvertLikeStdExpected) {
  const std::expected<std::string, Error> plain = "4";
  const Result<std::string> text = plain;
  EXPECT_EQ(*text, "4");
  Result<int> r = 1;
  r = Fail("gone");
  EXPECT_EQ(r.error().Message(), "gone");
  r = 2;
  EXPECT_EQ(*r, 2);
  Status st = Fail("first");
  st = {};
  EXPECT_TRUE(st);
  // Fail's std::unexpected first builds a plain std::expected<void, Error>, which Status's
  // converting constructor then takes.
  const Status fromPlain = std::expected<void, Error>(Fail("plain"));
  EXPECT_EQ(fromPlain.error().Message(), "plain");
}

}  // namespace
}  // namespace tessavox::base
