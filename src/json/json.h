// Strict JSON for the program's records (settings, configuration, analysis
// cache, release record).
//
// Reading: the text is parsed into a tree whose objects keep every member in
// the order given, repeated keys included, so that the typed readers below
// can reject a known key given twice. The parse rejects a byte-order mark,
// any NUL byte, anything but white space after the value, nesting deeper
// than a limit and more values than a limit.
//
// Typed readers: a record is an object (keys matched exactly, unknown keys
// skipped with their values, a repeated known key is an error, missing keys
// keep the value the caller set beforehand, normally the default) or an
// array of its fields in field order, at most one value per field.
//
// Writing: `OrderedJson` keeps keys in insertion order and stores floats as
// 32-bit values, so `dump` writes them in the shortest form that reads back
// to the same float, always with a fraction or an exponent; non-finite floats
// come out as null. `dump_pretty` / `dump_compact` never throw on invalid
// UTF-8 (it is replaced by U+FFFD).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/result.h"

namespace qd::json {

// The writer's document type: ordered keys, 32-bit floats.
using OrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                         std::int64_t, std::uint64_t, float>;

// Two-space indented text, no line break after the last brace.
std::string dump_pretty(const OrderedJson& doc);
// One line, no spaces.
std::string dump_compact(const OrderedJson& doc);

// One node of a parsed document.
struct Value {
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  // The number; only the member that `type` names holds a value. A document
  // may hold a million nodes, so every byte of a node counts.
  union {
    std::int64_t int_value = 0;  // Type::Int: a negative integer
    std::uint64_t uint_value;    // Type::UInt: a non-negative integer
    double float_value;          // Type::Float: the number as a double
  };
  // Type::String: the decoded string. Type::Float: the number's source text
  // (a fraction, an exponent, or an integer too large for 64 bits).
  std::string text;
  std::vector<Value> items;                             // Type::Array
  std::vector<std::pair<std::string, Value>> members;   // Type::Object, in file order

  bool is_null() const { return type == Type::Null; }
  bool is_number() const { return type == Type::Int || type == Type::UInt || type == Type::Float; }
  bool is_integer() const { return type == Type::Int || type == Type::UInt; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
};

inline constexpr std::size_t kDefaultMaxDepth = 128;
// The most values (nodes of the tree, containers included) one document may
// hold. A node takes about 100 bytes, so a text of many tiny values ("[0,0,
// ...") would need 50 times its own size; this keeps such a text to about
// 150 MB. The program's own files stay far below it: a full analysis cache
// (20,000 entries) holds 280,000 values.
inline constexpr std::size_t kDefaultMaxValues = 1'000'000;

// Parses one JSON value followed by nothing but white space (space, tab, line
// feed, carriage return). Strings must be valid UTF-8; a number beyond the
// range of a double is an error, and so is a document of more than
// `max_values` values.
Result<Value> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth,
                    std::size_t max_values = kDefaultMaxValues);

// Short description of a value for error texts: `string "abc"`, `integer
// `5``, `map`, ...
std::string describe(const Value& v);

// ---- typed readers ------------------------------------------------------
// Each gives an error text on a type or range mismatch and leaves `out`
// unchanged then.

Status read_bool(const Value& v, bool& out);
Status read_string(const Value& v, std::string& out);
// Any number, integer or not, to the nearest 32-bit / 64-bit float. The
// number's text is converted directly (no detour through double for float).
// A magnitude beyond the type's range gives an infinity of that sign.
Status read_float(const Value& v, float& out);
Status read_double(const Value& v, double& out);

// Integers only: a number with a fraction or an exponent, or one outside the
// range of the target type, is an error.
Status read_integer_u64(const Value& v, std::uint64_t& out, std::uint64_t max);
Status read_integer_i64(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max);

template <typename Int>
Status read_int(const Value& v, Int& out) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if constexpr (std::is_unsigned_v<Int>) {
    std::uint64_t x = 0;
    Status s = read_integer_u64(v, x, std::numeric_limits<Int>::max());
    if (s) out = static_cast<Int>(x);
    return s;
  } else {
    std::int64_t x = 0;
    Status s = read_integer_i64(v, x, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    if (s) out = static_cast<Int>(x);
    return s;
  }
}

// null gives an empty optional; anything else is read by `read`.
template <typename T, typename Reader>
Status read_optional(const Value& v, std::optional<T>& out, Reader read) {
  if (v.is_null()) {
    out.reset();
    return ok_status();
  }
  T tmp{};
  Status s = read(v, tmp);
  if (s) out = std::move(tmp);
  return s;
}

// An array whose every element is read by `read`. With `max_items`, a longer
// array is an error.
template <typename T, typename Reader>
Status read_vector(const Value& v, std::vector<T>& out, Reader read,
                   std::size_t max_items = std::numeric_limits<std::size_t>::max());

// An array of exactly `N` elements.
template <typename T, std::size_t N, typename Reader>
Status read_fixed_array(const Value& v, std::array<T, N>& out, Reader read);

// A unit enumeration variant: a string that is exactly one of `names`, or an
// object with one member whose key is one of `names` and whose value is null.
// Gives the index into `names`.
Status read_variant(const Value& v, std::span<const std::string_view> names, std::size_t& index);

// One field of a record: its JSON key and how to read its value into the
// record under construction.
struct Field {
  std::string_view name;
  std::function<Status(const Value&)> read;
};

// Reads a record by the rules above. `what` names the record in error texts
// ("struct Settings"). Fields not present keep their current values. On an
// error some fields may already be written: read into a copy and keep it
// only on success.
Status read_record(const Value& v, std::string_view what, std::span<const Field> fields);

// Parses `text` and reads it with `read_record`.
Status parse_record(std::string_view text, std::string_view what, std::span<const Field> fields);

// ---- template definitions -----------------------------------------------

namespace detail {
Status expected_error(const Value& v, std::string_view expected);
Status length_error(std::size_t got, std::string_view expected);
Status prefix_error(const Status& inner, std::string_view context);
// The error of a sequence's element i, as "[i]: inner error".
Status element_error(const Status& inner, std::size_t index);
}  // namespace detail

template <typename T, typename Reader>
Status read_vector(const Value& v, std::vector<T>& out, Reader read, std::size_t max_items) {
  if (!v.is_array()) return detail::expected_error(v, "a sequence");
  if (v.items.size() > max_items)
    return detail::length_error(v.items.size(), "a sequence of at most " + std::to_string(max_items) + " elements");
  std::vector<T> tmp;
  tmp.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    T elem{};
    Status s = read(v.items[i], elem);
    if (!s) return detail::element_error(s, i);
    tmp.push_back(std::move(elem));
  }
  out = std::move(tmp);
  return ok_status();
}

template <typename T, std::size_t N, typename Reader>
Status read_fixed_array(const Value& v, std::array<T, N>& out, Reader read) {
  if (!v.is_array()) return detail::expected_error(v, "a sequence of " + std::to_string(N) + " elements");
  if (v.items.size() != N)
    return detail::length_error(v.items.size(), "a sequence of " + std::to_string(N) + " elements");
  std::array<T, N> tmp{};
  for (std::size_t i = 0; i < N; ++i) {
    Status s = read(v.items[i], tmp[i]);
    if (!s) return detail::element_error(s, i);
  }
  out = tmp;
  return ok_status();
}

}  // namespace qd::json
