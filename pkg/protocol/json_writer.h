#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/error.h"

namespace tessavox::protocol {

// Appends compact JSON to a string: no blanks between tokens; text escaped so
// that it is safe inside HTML (<, >, & as \u003c, \u003e, \u0026), with U+2028
// and U+2029 escaped and each byte of invalid UTF-8 written as \ufffd.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the next value written belongs to it.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t n);
  void Bool(bool b);
  void Null();
  // Any generic value, objects in the order of their keys. Fails on values
  // that JSON cannot carry (NaN, infinities, binary).
  base::Status Value(const nlohmann::json& value);

 private:
  void separate();

  std::string& out_;
  bool needComma_ = false;
};

}  // namespace tessavox::protocol
