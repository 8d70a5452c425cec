/*
 * Checks the formatting helpers against exact strings. It covers duration forms across unit
 * boundaries and at the int64 extremes, and Quote and EscapeControls on printable, control and
 * invalid input. It also checks list, bool and signal text, and code-point counting, padding and
 * shortening.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace tessavox::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Cases sit on each unit boundary, e.g. 999ns against 1µs, and on trailing-zero removal such as
// "1.5ms". "25h0m0.01s" shows hours are not folded into days.
TEST(FormatDurationTest, ShortestUnitForm) {
  const struct {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(999), "999\u00b5s"},
      {milliseconds(50), "50ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(150), "2m30s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {hours(25) + milliseconds(10), "25h0m0.01s"},
      {-milliseconds(50), "-50ms"},
      {-seconds(90), "-1m30s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

// Raw strings let the escapes be compared literally. Printable non-ASCII is kept byte for byte,
// while each invalid byte gets its own \x escape.
TEST(QuoteTest, EscapesLikeThePrintedForm) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"Living Room", R"("Living Room")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"K\u00fcche", "\"K\u00fcche\""},                              // ü kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK kept
      {"\xf0\x9f\x8e\xb5", "\"\xf0\x9f\x8e\xb5\""},                  // emoji kept
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"a\xc3", R"("a\xc3")"},                                       // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// Quotes and backslashes pass through here, unlike in Quote, and invalid bytes stay raw.
TEST(EscapeControlsTest, EscapesOnlyControls) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain \"text\" \\ here", "plain \"text\" \\ here"},
      {"a\nb\r\tc", R"(a\nb\r\tc)"},
      {"\x1b[7mX\x1b[0m", R"(\x1b[7mX\x1b[0m)"},
      {std::string("nul\0", 4), R"(nul\x00)"},
      {"\x7f", R"(\x7f)"},
      {"\xc2\x85 \xc2\x9b", R"(\u0085 \u009b)"},               // C1 controls
      {"K\u00fcche \xe2\x80\xa8", "K\u00fcche \xe2\x80\xa8"},  // printable or not, no control
      {"\xff\xc3", "\xff\xc3"},                                // invalid bytes kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
  }
}

// Also checks that fmt can format an Error directly.
TEST(FormatTest, ListsFlagsAndSignals) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"player@v1", "metadata@v1"}),
            "[player@v1 metadata@v1]");
  EXPECT_EQ(FormatList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(fmt::format("err: {}", Error("boom")), "err: boom");
}

// Widths count code points, so a multi-byte character takes one column. Text already at or past
// the width is unchanged.
TEST(FormatTest, WidthCountsCodePoints) {
  const struct {
    std::string in;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc  "},
      {"abcdef", 3, "abcdef"},
      {"", 2, "  "},
      {"K\u00fcche", 7, "K\u00fcche  "},
      {"\xe2\x99\xaa", 3, "\xe2\x99\xaa  "},
      {"\xff", 2, "\xff "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadRight(c.in, c.width), c.want) << c.in;
  }
  EXPECT_EQ(CodePointCount("K\u00fcche"), 5u);
}

// Cut after whole characters, never inside one.
TEST(FormatTest, ShortenKeepsWholeCodePoints) {
  // A zero limit on non-empty text leaves only the ellipsis, and a cut sequence is counted byte by
  // byte.
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"", 0, ""},
      {"a", 0, "\u2026"},
      {"K\u00fcche", 2, "K\u00fc\u2026"},
      {"\xe2\x99\xaa\xe2\x99\xaa", 1, "\xe2\x99\xaa\u2026"},
      {"\xff\xfe\xfd", 2, "\xff\xfe\u2026"},  // an invalid byte counts one
      {"ab\xe2\x99", 3, "ab\xe2\u2026"},      // a cut sequence: bytes one by one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shorten(c.in, c.max), c.want) << c.in;
  }
  // A million-byte value cut at the default limit keeps kLoggedValueMax (256) code points and
  // gains the ellipsis.
  const std::string title(1'000'000, 't');
  EXPECT_EQ(Shorten(title), std::string(256, 't') + "\u2026");
}

}  // namespace
}  // namespace tessavox::base
