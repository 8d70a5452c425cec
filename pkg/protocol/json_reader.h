#pragma once

// Reading rules shared by every inbound record: keys matched without regard
// to letter case (an exact match first), unknown keys ignored, null leaving a
// member alone (or an optional one absent), every number taken through double
// precision, and a value of the wrong kind making the whole record unreadable.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace tessavox::protocol::json {

using Value = nlohmann::json;

// Deepest nesting of objects and lists that Parse accepts; far beyond any
// message of the protocol.
inline constexpr std::size_t kMaxDepth = 64;

// One JSON text into a value. Text nested deeper than kMaxDepth fails before
// any value is built, so a hostile message costs one pass over its bytes.
base::Result<Value> Parse(std::string_view text);

// The error of Parse for text nested too deep.
const base::Error& ErrTooDeep();

base::Status Read(const Value& v, std::string& out);
base::Status Read(const Value& v, std::int32_t& out);
base::Status Read(const Value& v, std::int64_t& out);
base::Status Read(const Value& v, bool& out);

// Optional scalar: null makes it absent.
template <class T>
base::Status Read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value = out.value_or(T{});
  if (auto st = Read(v, value); !st) return st;
  out = std::move(value);
  return {};
}

base::Status NotA(std::string_view wanted, const Value& v);

// A record, through the Decode overload of its own type.
template <class T>
requires requires(const Value& v, T& out) { Decode(v, out); }
base::Status Read(const Value& v, T& out) { return Decode(v, out); }

// List: null empties it; the entries are read afresh.
template <class T>
base::Status Read(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return NotA("list", v);
  std::vector<T> items(v.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto st = Read(v[i], items[i]); !st) return base::Fail(fmt::format("[{}]", i), st.error());
  }
  out = std::move(items);
  return {};
}

// Optional record part: null makes it absent; a part read twice (keys that
// differ only in letter case) is read into what the first left.
template <class T>
base::Status Read(const Value& v, std::shared_ptr<const T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T part = out ? *out : T{};
  if (auto st = Decode(v, part); !st) return st;
  out = std::make_shared<const T>(std::move(part));
  return {};
}

// Calls member(i, value) for each key of the object that names keys[i], in
// the order of the object's keys. Null reads as an empty object.
base::Status ReadObject(const Value& v, std::span<const std::string_view> keys,
                        const std::function<base::Status(std::size_t, const Value&)>& member);

// The index of the member that a key names, or keys.size().
std::size_t MatchKey(std::string_view key, std::span<const std::string_view> keys);

}  // namespace tessavox::protocol::json
