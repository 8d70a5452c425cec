/*
 * Parses command-line options into typed values held by a FlagSet and reports failures as lines
 * meant for the user. Text, Int and Bool register a heap-held Flag under its name and return the
 * address of the value inside it. Parse feeds the argument span to parseOne one option at a time.
 * parseOne splits off the name and value, finds the Flag and converts the text through Set, which
 * picks ParseInt32 or ParseBool by the option's kind. Usage and the visitors read the same
 * name-ordered map, and ParseCommandLine turns the parse outcome into an exit status.
 */
#include "pkg/base/flags.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "pkg/base/format.h"

namespace tessavox::base {
namespace {

// Each error is a function-local static, so every failure of one kind returns a reference to the
// same object.
const Error& errParse() {
  static const Error err("parse error");
  return err;
}

const Error& errRange() {
  static const Error err("value out of range");
  return err;
}

// Lowers ASCII letters only; every other byte passes through unchanged, so the locale never
// affects the syntax.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters map to 10..35 in either case, and any other character maps to int max. The caller's d >=
// base check therefore rejects it in every base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return std::numeric_limits<int>::max();
}

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  // The sign is dropped first, so "+_1" is judged like "_1" and fails.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit for placement, so "0x_1f" passes while "0x_" ends on an
  // underscore and fails. Hex letters count as digits only after 0x.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character directly after an underscore fails the check.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::string variantText(const std::variant<std::string, int32_t, bool>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  return FormatBool(std::get<bool>(v));
}

bool isZero(const std::variant<std::string, int32_t, bool>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (const auto* i = std::get_if<int32_t>(&v)) return *i == 0;
  return !std::get<bool>(v);
}

}  // namespace

const Error& ErrHelp() {
  static const Error err("flag: help requested");
  return err;
}

// Works in two steps. The loop checks each digit against the base and builds the magnitude in 64
// bits, and only then are underscore placement and range judged. kLimit is 2^31: "-2147483648"
// gives n == kLimit and is accepted, while "2147483648" gives the same n and is out of range.
Result<int32_t> ParseInt32(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Fail(errParse());
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(errParse());
  int base = 10;
  // A prefix needs at least one more character after it, so "0x" falls to octal and then fails on
  // the digit "x". A lone "0" becomes octal with nothing left and yields 0, and "08" fails because
  // 8 is not an octal digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The syntax is judged on the whole text before the range.
  constexpr uint64_t kLimit = uint64_t{1} << 31;
  uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return Fail(errParse());
    // Accumulation stops once n passes kLimit, so the value never wraps, but later characters are
    // still checked. "99999999999x" is therefore a parse error, not a range error.
    if (!overflow) {
      n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      overflow = n > kLimit;
    }
  }
  // Passes the whole text, sign and prefix included, so the prefix is seen again when checking
  // underscores.
  if (underscores && !underscoresWellPlaced(text)) return Fail(errParse());
  if (overflow || (negative ? n > kLimit : n >= kLimit)) return Fail(errRange());
  // Negating through int64 lets n == 2^31 become INT32_MIN without overflowing an int32.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(n)) : static_cast<int32_t>(n);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return Fail(errParse());
}

std::string Flag::ValueText() const { return variantText(value_); }
std::string Flag::DefaultText() const { return variantText(default_); }

// Each Flag sits behind a unique_ptr, so its address and the value addresses handed out stay fixed
// as more options are added. The key is copied before name is moved into the Flag.
Flag& FlagSet::define(std::string name, FlagKind kind, Flag::Value initial, std::string help) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  std::string key = name;
  auto flag =
      std::unique_ptr<Flag>(new Flag(std::move(name), kind, std::move(initial), std::move(help)));
  Flag& ref = *flag;
  flags_.emplace(std::move(key), std::move(flag));
  return ref;
}

const std::string* FlagSet::Text(std::string name, std::string defaultValue, std::string help) {
  Flag& f = define(std::move(name), FlagKind::kText, std::move(defaultValue), std::move(help));
  // Set always assigns the alternative that matches the option's kind, so the variant keeps that
  // alternative in place and this pointer stays valid.
  return &std::get<std::string>(f.value_);
}

const int32_t* FlagSet::Int(std::string name, int32_t defaultValue, std::string help) {
  Flag& f = define(std::move(name), FlagKind::kInt, defaultValue, std::move(help));
  return &std::get<int32_t>(f.value_);
}

const bool* FlagSet::Bool(std::string name, std::string help) {
  Flag& f = define(std::move(name), FlagKind::kFlag, false, std::move(help));
  return &std::get<bool>(f.value_);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

// A failed conversion returns before assigning, so both the old value and the set mark are kept.
Status FlagSet::Set(std::string_view name, std::string_view text) {
  const auto it = flags_.find(name);
  if (it == flags_.end()) return Fail(fmt::format("no such flag -{}", name));
  Flag& f = *it->second;
  switch (f.kind_) {
    case FlagKind::kText:
      f.value_ = std::string(text);
      break;
    case FlagKind::kInt: {
      const Result<int32_t> v = ParseInt32(text);
      if (!v) return Fail(v.error());
      f.value_ = *v;
      break;
    }
    case FlagKind::kFlag: {
      const Result<bool> v = ParseBool(text);
      if (!v) return Fail(v.error());
      f.value_ = *v;
      break;
    }
  }
  // The mark is set even when the new value equals the default, so Visit still lists the option.
  f.set_ = true;
  return {};
}

// Consumes arguments by narrowing the span it is given. It returns false without consuming on an
// empty list, a non-option such as "positional", or a lone "-". A "--" is consumed and also stops
// parsing.
Result<bool> FlagSet::parseOne(std::span<const std::string>& args) {
  if (args.empty()) return false;
  const std::string& arg = args[0];
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      args = args.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // After the dashes, the name must not start with another dash or "=", so "---server" and "-=x"
  // are syntax errors.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fmt::format("bad flag syntax: {}", arg));
  }
  args = args.subspan(1);

  bool hasValue = false;
  std::string_view value;
  // Splits at the first "=", so "--server=h=1" gives the value "h=1". "-server=" gives an empty
  // value that still counts as given.
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help names are tried only after lookup fails, so a program's own "help" option parses
    // normally. "-help=1" still asks for help because the value was split off first.
    if (name == "help" || name == "h") return Fail(ErrHelp());
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& f = *it->second;
  // A flag option never takes the next argument: "-daemon false" sets true and parsing then stops
  // at "false". An explicit value is checked here so the message reads "invalid boolean value".
  if (f.kind_ == FlagKind::kFlag) {
    if (!hasValue) {
      value = "true";
    } else if (const Result<bool> b = ParseBool(value); !b) {
      return Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                              b.error().Message()));
    }
  } else {
    // The next argument is taken as the value whatever it looks like, so "-server -port" sets
    // server to "-port".
    if (!hasValue && !args.empty()) {
      value = args[0];
      args = args.subspan(1);
      hasValue = true;
    }
    if (!hasValue) return Fail(fmt::format("flag needs an argument: -{}", name));
  }
  // Set looks the name up again and converts the text; its bare message is wrapped with the quoted
  // value and the option name.
  if (const Status st = Set(name, value); !st) {
    return Fail(
        fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error().Message()));
  }
  return true;
}

// Stops at the first error, and options parsed before it keep their new values. A repeated option
// overwrites its earlier value.
Status FlagSet::Parse(std::span<const std::string> args) {
  while (true) {
    const Result<bool> more = parseOne(args);
    if (!more) return Fail(more.error());
    if (!*more) return {};
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& visit) const {
  for (const auto& [name, flag] : flags_) visit(*flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& visit) const {
  for (const auto& [name, flag] : flags_) {
    if (flag->set_) visit(*flag);
  }
}

// Flag options print no type word. A default is shown only when it is not empty, 0 or false, and
// text defaults are quoted, e.g. (default "x.log").
std::string FlagSet::Usage(std::string_view program) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [name, flag] : flags_) {
    out += "  -";
    out += name;
    if (flag->kind_ == FlagKind::kText) out += " string";
    if (flag->kind_ == FlagKind::kInt) out += " int";
    out += "\n    \t";
    out += flag->help_;
    if (!isZero(flag->default_)) {
      const std::string def = variantText(flag->default_);
      out += fmt::format(" (default {})", flag->kind_ == FlagKind::kText ? Quote(def) : def);
    }
    out += '\n';
  }
  return out;
}

// A help request is told apart by comparing the error with ErrHelp(); any other error prints its
// message line before the listing.
std::optional<int> ParseCommandLine(FlagSet& flags, std::span<char* const> argv,
                                    std::ostream& err) {
  // An empty argv gives an empty program name and no arguments.
  const std::string program = argv.empty() ? std::string() : std::string(argv[0]);
  std::vector<std::string> args;
  for (size_t i = 1; i < argv.size(); ++i) args.emplace_back(argv[i]);
  const Status st = flags.Parse(args);
  if (st) return std::nullopt;
  if (st.error() == ErrHelp()) {
    err << flags.Usage(program) << std::flush;
    return 0;
  }
  err << st.error().Message() << '\n' << flags.Usage(program) << std::flush;
  return 2;
}

}  // namespace tessavox::base
