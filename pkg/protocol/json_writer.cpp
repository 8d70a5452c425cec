/*
 * Serializes values into compact JSON by appending to a string the caller owns. JSONWriter emits
 * each token as its method is called and shares one flag, needComma_, between calls: every
 * finished value sets it and separate() consumes it. Callers must pair Begin and End calls and put
 * a Key before each object member; nothing here checks nesting. Strings go through appendString,
 * doubles through appendDouble, and Value walks a generic nlohmann::json tree using the same token
 * methods.
 */
#include "pkg/protocol/json_writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tessavox::protocol {
namespace {

// Lowercase hex digits, indexed by one nibble.
constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the well-formed UTF-8 sequence at the start of s (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t validSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Precondition: s is nonempty, because the first byte is read unchecked; appendString only calls
  // with i below the size.
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Lead bytes C0 and C1 are excluded because they could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // lo and hi narrow only the second byte: after E0 it must be at least A0 (no overlong form),
    // and after ED at most 9F, so ED A0 80, which would be U+D800, is rejected.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After F0 the second byte must be at least 90 (no overlong form); after F4 it must be at most
    // 8F, which caps the code point at U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test short-circuits before b(1), so a sequence cut off at the end of s is never read
  // past.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = validSequence(s.substr(i));
    if (n == 0) {
      appendEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // E2 80 A8 and E2 80 A9 are the two characters; the mask accepts both, and the low bit of
      // the third byte picks which one, so A9 yields 0x2029.
      appendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain decimal between
// 1e-6 and 1e21, exponent form outside, as JSON encoders commonly do.
void appendDouble(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  // Zero of either sign takes the plain form; to_chars without a precision prints the shortest
  // digits that read back exactly, so 0.1 prints as 0.1.
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  const auto res = std::to_chars(buf, buf + sizeof buf, d,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    return;
  }
  // "1e-07" -> "1e-7"
  out += text.substr(0, e + 2);
  std::string_view exponent = text.substr(e + 2);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

}  // namespace

// Writes the comma owed by the previous value and clears the flag, so the token right after '{',
// '[' or a key never gets one.
void JSONWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

void JSONWriter::BeginObject() {
  separate();
  out_ += '{';
}

// There is no separate() here, so the bracket follows the last member directly; setting the flag
// marks the closed container as a finished value.
void JSONWriter::EndObject() {
  out_ += '}';
  needComma_ = true;
}

void JSONWriter::BeginArray() {
  separate();
  out_ += '[';
}

void JSONWriter::EndArray() {
  out_ += ']';
  needComma_ = true;
}

// Leaves the flag cleared, so the value that follows the colon gets no comma.
void JSONWriter::Key(std::string_view key) {
  separate();
  appendString(out_, key);
  out_ += ':';
}

void JSONWriter::String(std::string_view text) {
  separate();
  appendString(out_, text);
  needComma_ = true;
}

void JSONWriter::Int(std::int64_t n) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  needComma_ = true;
}

void JSONWriter::Bool(bool b) {
  separate();
  out_ += b ? "true" : "false";
  needComma_ = true;
}

void JSONWriter::Null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

// On failure this returns at once, leaving the tokens already appended, including unclosed
// brackets, in the output.
base::Status JSONWriter::Value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      Null();
      return {};
    case Type::boolean:
      Bool(value.get<bool>());
      return {};
    case Type::number_integer:
      Int(value.get<std::int64_t>());
      return {};
    case Type::number_unsigned:
      // Written directly rather than through Int, which takes int64_t and could not hold values
      // above its range.
      separate();
      fmt::format_to(std::back_inserter(out_), "{}", value.get<std::uint64_t>());
      needComma_ = true;
      return {};
    case Type::number_float: {
      const double d = value.get<double>();
      // Rejected before separate(), so nothing is written for NaN or infinities.
      if (!std::isfinite(d)) return base::Fail(fmt::format("json: unsupported value: {}", d));
      separate();
      appendDouble(out_, d);
      needComma_ = true;
      return {};
    }
    case Type::string:
      String(value.get_ref<const std::string&>());
      return {};
    case Type::array:
      BeginArray();
      for (const auto& item : value) {
        if (auto st = Value(item); !st) return st;
      }
      EndArray();
      return {};
    case Type::object:
      BeginObject();
      // nlohmann::json keeps object keys sorted by default, so members come out in key order
      // rather than insertion order.
      for (const auto& [key, item] : value.items()) {
        Key(key);
        if (auto st = Value(item); !st) return st;
      }
      EndObject();
      return {};
    case Type::binary:
    case Type::discarded:
      break;
  }
  return base::Fail(fmt::format("json: unsupported type: {}", value.type_name()));
}

}  // namespace tessavox::protocol
