#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/base/error.h"

// A typed command-line option set: text, integer (signed 32-bit) and flag
// options, named behind one or two dashes.
namespace tessavox::base {

enum class FlagKind { kText, kInt, kFlag };

class Flag {
 public:
  const std::string& Name() const { return name_; }
  FlagKind Kind() const { return kind_; }
  const std::string& Help() const { return help_; }
  // The current and the default value in their plain text form.
  std::string ValueText() const;
  std::string DefaultText() const;
  // Whether the command line or Set gave the option a value.
  bool WasSet() const { return set_; }

 private:
  friend class FlagSet;
  using Value = std::variant<std::string, int32_t, bool>;

  Flag(std::string name, FlagKind kind, Value initial, std::string help)
      : name_(std::move(name)),
        kind_(kind),
        help_(std::move(help)),
        value_(initial),
        default_(std::move(initial)) {}

  std::string name_;
  FlagKind kind_;
  std::string help_;
  Value value_;
  Value default_;
  bool set_ = false;
};

// Returned by Parse for -h, -help, --h and --help when no such option is
// defined.
const Error& ErrHelp();

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition returns where the option's value lives; the address stays
  // valid as long as the set. Defining a name twice is a programming error
  // and aborts.
  const std::string* Text(std::string name, std::string defaultValue, std::string help);
  const int32_t* Int(std::string name, int32_t defaultValue, std::string help);
  const bool* Bool(std::string name, std::string help);

  // Parses the arguments after the program name. The error's message is the
  // line to show the user, or the error is ErrHelp().
  Status Parse(std::span<const std::string> args);

  // Sets an option from text, converting it as the command line would, and
  // marks it as set. The error is the conversion's ("parse error",
  // "value out of range") or "no such flag -NAME".
  Status Set(std::string_view name, std::string_view text);

  const Flag* Lookup(std::string_view name) const;

  // In byte order of the names: every option, or only those that were set.
  void VisitAll(const std::function<void(const Flag&)>& visit) const;
  void Visit(const std::function<void(const Flag&)>& visit) const;

  // "Usage of PROGRAM:" and one entry per option.
  std::string Usage(std::string_view program) const;

 private:
  Flag& define(std::string name, FlagKind kind, Flag::Value initial, std::string help);
  // One argument (and maybe the next); false when parsing stops there.
  Result<bool> parseOne(std::span<const std::string>& args);

  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
};

// Parses as a program's command line does: argv[0] is the program. On a help
// request writes the usage listing to `err` and returns 0; on an error writes
// the error line and the listing and returns 2; otherwise returns nothing and
// the program goes on.
std::optional<int> ParseCommandLine(FlagSet& flags, std::span<char* const> argv, std::ostream& err);

// The integer syntax of the options: optional sign, then decimal, "0x" hex,
// "0o" or a leading "0" octal, "0b" binary, with single underscores between
// digits. Errors are "parse error" and "value out of range".
Result<int32_t> ParseInt32(std::string_view text);
// "1", "t", "T", "true", "TRUE", "True" and the same for false; else
// "parse error".
Result<bool> ParseBool(std::string_view text);

}  // namespace tessavox::base
