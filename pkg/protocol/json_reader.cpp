/*
 * Parses inbound JSON after a one-pass bracket-depth check and reads values into strings,
 * integers, flags and records. ReadObject maps each object key through MatchKey (exact, then
 * folded) to a member index and passes the value to the caller's callback, which uses the Read
 * overloads. A value of the wrong kind yields a NotA error naming its kind, and each failing key
 * or list index is prefixed to the error on the way out.
 */
#include "pkg/protocol/json_reader.h"

#include <cmath>

#include <fmt/format.h>

#include "pkg/base/format.h"

namespace tessavox::protocol::json {
namespace {

// Unicode simple case folding, as far as it can make a key equal to one of
// our ASCII member names: ASCII letters, the Kelvin sign and the long s.
std::string fold(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // Only uppercase ASCII and the two sequences are changed, and other bytes are copied as they
  // are; so a name in keys that holds an uppercase letter can only match exactly.
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // Skips the two bytes after the one just looked at, which belong to the matched sequence;
      // the loop's ++i then steps past it.
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string describe(const Value& v) {
  // Every numeric kind is shown through double, so an integer 7 reads as "number 7".
  if (v.is_number()) return fmt::format("number {}", v.get<double>());
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "flag";
    case Value::value_t::string:
      return "text";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "object";
    default:
      return v.type_name();
  }
}

base::Result<double> number(const Value& v, std::string_view wanted) {
  if (!v.is_number()) return std::unexpected(NotA(wanted, v).error());
  return v.get<double>();
}

// Brackets outside strings, counted in one pass. Only the depth of valid
// JSON has to come out right: anything else fails to parse anyway.
bool withinDepth(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With kMaxDepth 64, the 65th nested opener fails.
        if (++depth > kMaxDepth) return false;
        break;
      case ']':
      case '}':
        // A stray closer at depth zero is ignored rather than wrapping the unsigned counter; such
        // text fails to parse later anyway.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  if (!withinDepth(text)) return base::Fail(ErrTooDeep());
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    return base::Fail(e.what());
  }
}

const base::Error& ErrTooDeep() {
  static const base::Error err(fmt::format("nested deeper than {} levels", kMaxDepth));
  return err;
}

base::Status NotA(std::string_view wanted, const Value& v) {
  return base::Fail(fmt::format("cannot read {} as {}", describe(v), wanted));
}

base::Status Read(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return NotA("text", v);
  out = v.get_ref<const std::string&>();
  return {};
}

base::Status Read(const Value& v, std::int32_t& out) {
  if (v.is_null()) return {};
  const auto d = number(v, "integer");
  if (!d) return std::unexpected(d.error());
  // Only whole numbers are accepted: 3.5 and 2147483648 fail, while 2147483647 passes. The check
  // comes before the cast, so the conversion is always in range.
  if (std::trunc(*d) != *d || *d < -2147483648.0 || *d > 2147483647.0) return NotA("integer", v);
  out = static_cast<std::int32_t>(*d);
  return {};
}

base::Status Read(const Value& v, std::int64_t& out) {
  if (v.is_null()) return {};
  const auto d = number(v, "long");
  if (!d) return std::unexpected(d.error());
  // 2^63 itself is out of range; -2^63 is not.
  if (std::trunc(*d) != *d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) {
    return NotA("long", v);
  }
  out = static_cast<std::int64_t>(*d);
  return {};
}

base::Status Read(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return NotA("flag", v);
  out = v.get<bool>();
  return {};
}

std::size_t MatchKey(std::string_view key, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // An exact match is tried before folding, so a key that names one member exactly is never
    // taken for another member through its folded form.
    if (keys[i] == key) return i;
  }
  const std::string folded = fold(key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == folded) return i;
  }
  return keys.size();
}

base::Status ReadObject(const Value& v, std::span<const std::string_view> keys,
                        const std::function<base::Status(std::size_t, const Value&)>& member) {
  if (v.is_null()) return {};
  if (!v.is_object()) return NotA("object", v);
  for (const auto& [key, value] : v.items()) {
    const std::size_t i = MatchKey(key, keys);
    if (i == keys.size()) continue;
    // The first failing member stops the walk, and its error is prefixed with the quoted key.
    if (auto st = member(i, value); !st) return base::Fail(base::Quote(key), st.error());
  }
  return {};
}

}  // namespace tessavox::protocol::json
