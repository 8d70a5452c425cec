/*
 * Tests the option parser end to end: integer and boolean forms, how Parse assigns values and
 * where it stops, the exact error lines, and help detection. It also covers the usage listing,
 * ParseCommandLine's status and output, Set, Lookup and the visiting order. Each case builds a
 * fresh Fixture, so values and set marks never carry over between cases.
 */
#include "pkg/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tessavox::base {
namespace {

// A small set with one option of each kind, plus names that sort apart from
// their definition order.
struct Fixture {
  // Declared first, because members initialize in declaration order and each later member
  // registers its option in this set.
  FlagSet set;
  // The empty default here and the zero default below check that Usage leaves out "(default ...)"
  // for zero values. "a-zero" sorts first though it is defined last.
  const std::string* server = set.Text("server", "", "Server address");
  const int32_t* port = set.Int("port", 8927, "Port");
  const bool* daemon = set.Bool("daemon", "Daemon mode");
  const std::string* log = set.Text("log-file", "x.log", "Log file");
  const int32_t* zero = set.Int("a-zero", 0, "Zero default");
};

// Names of the options marked as set, in the set's name order.
std::vector<std::string> visited(const FlagSet& set) {
  std::vector<std::string> names;
  set.Visit([&](const Flag& f) { names.push_back(f.Name()); });
  return names;
}

TEST(ParseInt32Test, Forms) {
  struct Case {
    const char* text;
    int32_t want;
    const char* error;  // nullptr when it parses
  };
  // Rows cover each base prefix in both letter cases, the int32 bounds on both sides, and
  // underscore placement. They also cover over-long text that is also malformed, which must report
  // the parse error.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"0x1f", 31, nullptr},
      {"0X1F", 31, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"-0x10", -16, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1f", 31, nullptr},
      {"0_7", 7, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"-2147483648", -2147483647 - 1, nullptr},
      {"0x7fffffff", 2147483647, nullptr},
      {"2147483648", 0, "value out of range"},
      {"-2147483649", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"12a", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"99999999999x", 0, "parse error"},
  };
  for (const Case& c : cases) {
    const Result<int32_t> got = ParseInt32(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      // On an unexpected success, the accepted value is printed.
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
}

TEST(ParseBoolTest, AcceptsExactlyTheBooleanTexts) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // Near misses: other yes/no words, mixed case, a digit other than 0 or 1, a leading blank and
  // empty text.
  for (const char* bad : {"", "yes", "no", "on", "tRUE", "2", " true"}) {
    ASSERT_FALSE(ParseBool(bad).has_value()) << bad;
    EXPECT_EQ(ParseBool(bad).error().Message(), "parse error");
  }
}

TEST(FlagSetTest, ParsesValuesAndStopsWhereTheRulesSay) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int32_t port;
    bool daemon;
    std::vector<std::string> set;
  };
  // Each row gives the arguments, then the expected server, port and daemon values. It ends with
  // the names Visit reports, which show which options Parse actually touched.
  const Case cases[] = {
      {{}, "", 8927, false, {}},
      {{"-server", "h:1"}, "h:1", 8927, false, {"server"}},
      {{"--server", "h:1"}, "h:1", 8927, false, {"server"}},
      {{"-server=h:1"}, "h:1", 8927, false, {"server"}},
      {{"--server=h=1"}, "h=1", 8927, false, {"server"}},
      {{"-server="}, "", 8927, false, {"server"}},
      // The value may begin with a dash.
      {{"-server", "-port"}, "-port", 8927, false, {"server"}},
      {{"-port", "0x10"}, "", 16, false, {"port"}},
      {{"-port=-1_0"}, "", -10, false, {"port"}},
      // The last of several values wins.
      {{"-port", "1", "--port=2"}, "", 2, false, {"port"}},
      {{"-daemon"}, "", 8927, true, {"daemon"}},
      {{"--daemon=true"}, "", 8927, true, {"daemon"}},
      {{"-daemon=F"}, "", 8927, false, {"daemon"}},
      // A flag takes no separate argument: "false" ends parsing.
      {{"-daemon", "false", "-port", "1"}, "", 8927, true, {"daemon"}},
      // Stop rules.
      {{"positional", "-server", "h:1"}, "", 8927, false, {}},
      {{"-port", "1", "-", "-server", "h:1"}, "", 1, false, {"port"}},
      {{"-port", "1", "--", "-server", "h:1"}, "", 1, false, {"port"}},
      {{"--", "--", "-server", "h:1"}, "", 8927, false, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Parsing that stops early still succeeds, so every row expects success.
    const Status st = f.set.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << ::testing::PrintToString(c.args) << ": " << st.error().Message();
    EXPECT_EQ(*f.server, c.server) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.port, c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.daemon, c.daemon) << ::testing::PrintToString(c.args);
    EXPECT_EQ(visited(f.set), c.set) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, ErrorLines) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Expected lines are the exact user-facing text, including Quote's escaping of the value, e.g.
  // the control byte printed as \x01.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-port", "1", "--port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "2147483648"}, "invalid value \"2147483648\" for flag -port: value out of range"},
      {{"-daemon=yes"}, "invalid boolean value \"yes\" for -daemon: parse error"},
      {{"-daemon="}, "invalid boolean value \"\" for -daemon: parse error"},
      {{"-daemon=\x01"}, "invalid boolean value \"\\x01\" for -daemon: parse error"},
      {{"---server"}, "bad flag syntax: ---server"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    Fixture f;
    const Status st = f.set.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(st.error().Message(), c.line);
    // None of these may pass for a help request, which ParseCommandLine would turn into status 0.
    EXPECT_FALSE(st.error() == ErrHelp());
  }
}

TEST(FlagSetTest, HelpRequests) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Fixture f;
    // The help option sits between valid options, so the later "-port 6" must not hide the
    // request.
    const std::vector<std::string> args = {"-port", "5", arg, "-port", "6"};
    const Status st = f.set.Parse(args);
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(st.error() == ErrHelp()) << arg;
  }
}

// Entries follow byte order of the names. The flag option has no type word, and defaults appear
// only for non-zero values.
TEST(FlagSetTest, UsageListing) {
  Fixture f;
  EXPECT_EQ(f.set.Usage("./prog"),
            "Usage of ./prog:\n"
            "  -a-zero int\n"
            "    \tZero default\n"
            "  -daemon\n"
            "    \tDaemon mode\n"
            "  -log-file string\n"
            "    \tLog file (default \"x.log\")\n"
            "  -port int\n"
            "    \tPort (default 8927)\n"
            "  -server string\n"
            "    \tServer address\n");
}

// Rows give the argv with the program name, the expected status, and the error line printed before
// the listing.
TEST(ParseCommandLineTest, StatusesAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<int> status;
    std::string firstLine;  // before the listing; empty for none
  };
  const Case cases[] = {
      {{"prog", "-port", "1"}, std::nullopt, ""},
      {{"prog", "--help"}, 0, ""},
      {{"prog", "-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error\n"},
      {{"prog", "-bogus"}, 2, "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<char*> argv;
    // The strings are copied so data() yields writable char pointers that stay valid while argv is
    // in use.
    std::vector<std::string> storage = c.argv;
    for (std::string& s : storage) argv.push_back(s.data());
    std::ostringstream err;
    EXPECT_EQ(ParseCommandLine(f.set, argv, err), c.status) << c.argv[1];
    // With a status, err must hold the first line followed by the full listing; without one,
    // nothing is written.
    const std::string want = c.status ? c.firstLine + f.set.Usage("prog") : "";
    EXPECT_EQ(err.str(), want) << c.argv[1];
  }
}

// Set accepts the command line's integer and boolean forms, and setting text to "" still marks the
// option.
TEST(FlagSetTest, SetConvertsLikeTheCommandLineAndMarksTheOption) {
  Fixture f;
  ASSERT_TRUE(f.set.Set("port", "0b11").has_value());
  EXPECT_EQ(*f.port, 3);
  ASSERT_TRUE(f.set.Set("daemon", "T").has_value());
  EXPECT_TRUE(*f.daemon);
  ASSERT_TRUE(f.set.Set("server", "").has_value());
  EXPECT_EQ(visited(f.set), (std::vector<std::string>{"daemon", "port", "server"}));

  EXPECT_EQ(f.set.Set("port", "").error().Message(), "parse error");
  // One past the int32 minimum in magnitude, so the error is range, not syntax.
  EXPECT_EQ(f.set.Set("port", "-0x80000001").error().Message(), "value out of range");
  EXPECT_EQ(*f.port, 3) << "a failed conversion keeps the value";
  EXPECT_EQ(f.set.Set("daemon", "yes").error().Message(), "parse error");
  EXPECT_EQ(f.set.Set("missing", "1").error().Message(), "no such flag -missing");

  const Flag* port = f.set.Lookup("port");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->ValueText(), "3");
  EXPECT_EQ(port->DefaultText(), "8927");
  EXPECT_EQ(f.set.Lookup("nope"), nullptr);
}

// The options were defined as server, port, daemon, log-file, a-zero; the map yields them sorted.
TEST(FlagSetTest, VisitAllIsInByteOrderOfNames) {
  Fixture f;
  std::vector<std::string> names;
  f.set.VisitAll([&](const Flag& flag) { names.push_back(flag.Name()); });
  EXPECT_EQ(names, (std::vector<std::string>{"a-zero", "daemon", "log-file", "port", "server"}));
}

}  // namespace
}  // namespace tessavox::base
