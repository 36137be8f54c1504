/*
 * Parses JSON text into a Value tree and reads typed values and records out of it, with errors
 * returned as text. parse drives TreeBuilder through the library's SAX events; the builder hangs
 * each value into the container on top of its stack and counts it against the limits. The read
 * functions then check a node's type and range before they write to the caller's variable, and
 * read_record passes members to the fields' own readers. An error gains its path on the way out,
 * one prefix for each record level.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qd::json {

std::string dump_pretty(const OrderedJson& doc) {
  return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& doc) {
  return doc.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

Status fail(std::string text) { return Status::failure(std::move(text)); }

// Builds a Value tree from nlohmann's SAX events, keeping every object
// member (repeated keys included) in file order.
class TreeBuilder {
 public:
  TreeBuilder(std::size_t max_depth, std::size_t max_values)
      : max_depth_(max_depth), max_values_(max_values), values_left_(max_values) {}

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // The library reports integers with a minus sign here and the others through number_unsigned.
  // Testing the sign keeps the rule that Int is a negative number, on which the integer readers
  // rely.
  bool number_integer(std::int64_t i) {
    Value v;
    if (i >= 0) {  // "-0" arrives here as 0
      v.type = Value::Type::UInt;
      v.uint_value = static_cast<std::uint64_t>(i);
    } else {
      v.type = Value::Type::Int;
      v.int_value = i;
    }
    return put(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.type = Value::Type::UInt;
    v.uint_value = u;
    return put(std::move(v));
  }
  // The source digits are kept beside the double so that number_text_to can round once, straight
  // to the target type. They also let describe show the number as it was written.
  bool number_float(double d, const std::string& s) {
    Value v;
    v.type = Value::Type::Float;
    v.float_value = d;
    v.text = s;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Value::Type::Object); }
  // Adds the member with a null placeholder, which place overwrites when the value's event
  // follows. A repeated key simply adds another member; read_record decides whether that is an
  // error.
  bool key(std::string& k) {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished value into its parent and gives its address.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->type == Value::Type::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.back().second = std::move(v);
    return &parent->members.back().second;
  }
  // Counts one more value against the limit.
  bool count() {
    // Containers count as well as scalars. With a limit of 3, "[0,0]" just fits: one array and two
    // numbers.
    if (values_left_ == 0) {
      error_ = fmt::format("more than {} values", max_values_);
      return false;
    }
    --values_left_;
    return true;
  }
  bool put(Value&& v) {
    if (!count()) return false;
    place(std::move(v));
    return true;
  }
  bool open(Value::Type t) {
    // The stack holds the containers already open, so a limit of 2 accepts "[[0]]" and fails at
    // the third bracket of "[[[". Scalars add no depth.
    if (stack_.size() >= max_depth_) {
      error_ = fmt::format("nesting deeper than {} levels", max_depth_);
      return false;
    }
    if (!count()) return false;
    Value v;
    v.type = t;
    // The address stays valid while this container is open: its parent gets no further element
    // before the matching end event pops it, so the parent's vector can't reallocate under it.
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t values_left_;
  Value root_;
  // Open containers, outermost first. The pointers lead into root_, so the builder must stay in
  // place until parsing ends.
  std::vector<Value*> stack_;
  std::string error_;
};

// Keeps at most 40 bytes of a string for an error text. s[cut] is the first byte left out; while
// it is a UTF-8 continuation byte the cut moves back. A two-byte character at offsets 39 and 40
// thus gives a cut at 39 and is dropped whole.
std::string quoted_excerpt(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out = "\"";
  if (s.size() > kMax) {
    // Cut at a character boundary so the excerpt stays valid UTF-8.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    out.append(s.substr(0, cut));
    out += "…";
  } else {
    out.append(s);
  }
  out += '"';
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth, std::size_t max_values) {
  // The library would skip a byte-order mark silently, so it has to be rejected before the parse.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return Result<Value>::failure("byte-order mark before the JSON value");
  // The library's lexer takes a NUL byte for the end of the input, so anything behind it would
  // otherwise pass unread.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return Result<Value>::failure(fmt::format("NUL byte at offset {}", nul));
  TreeBuilder builder(max_depth, max_values);
  // The last two arguments make the parse strict: text after the value is an error, and so are
  // comments.
  const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    return Result<Value>::failure(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take_root();
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Type::Int:
      return fmt::format("integer `{}`", v.int_value);
    case Value::Type::UInt:
      return fmt::format("integer `{}`", v.uint_value);
    case Value::Type::Float:
      return fmt::format("floating point `{}`", v.text);
    case Value::Type::String:
      return "string " + quoted_excerpt(v.text);
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

namespace detail {

Status expected_error(const Value& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Status length_error(std::size_t got, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", got, expected));
}

Status prefix_error(const Status& inner, std::string_view context) {
  return fail(fmt::format("{}: {}", context, inner.error()));
}

Status element_error(const Status& inner, std::size_t index) {
  return fail(fmt::format("[{}]: {}", index, inner.error()));
}

}  // namespace detail

Status read_bool(const Value& v, bool& out) {
  if (v.type != Value::Type::Bool) return detail::expected_error(v, "a boolean");
  out = v.boolean;
  return ok_status();
}

Status read_string(const Value& v, std::string& out) {
  if (v.type != Value::Type::String) return detail::expected_error(v, "a string");
  out = v.text;
  return ok_status();
}

namespace {

// A decimal number text to a float type, rounded to nearest. Magnitudes
// beyond the type give an infinity, tiny ones zero, as IEEE conversion does.
template <typename F>
F number_text_to(std::string_view text) {
  F value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size()) return value;
  const bool negative = !text.empty() && text.front() == '-';
  if (ec == std::errc::result_out_of_range) {
    // Example for float: "1e39" is out of range, is read as a double and narrows to infinity;
    // "1e-60" takes the same path and narrows to zero.
    if constexpr (std::is_same_v<F, float>) {
      // Beyond float: the double conversion decides between overflow and
      // underflow (and rounds a subnormal result correctly).
      double d = 0.0;
      const auto [p2, e2] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (e2 == std::errc()) return static_cast<F>(d);
    }
    // Beyond double too: the exponent's sign tells which way.
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    const F magnitude = tiny ? F(0) : std::numeric_limits<F>::infinity();
    return negative ? -magnitude : magnitude;
  }
  // Cannot happen for a token the JSON lexer accepted.
  return static_cast<F>(std::strtod(std::string(text).c_str(), nullptr));
}

// Integers convert from their stored 64-bit value and Float nodes from their text, so each is
// rounded only once. null is a type error; a field that may be null needs read_optional around
// this reader.
template <typename F>
Status read_floating(const Value& v, F& out) {
  switch (v.type) {
    case Value::Type::UInt:
      out = static_cast<F>(v.uint_value);
      return ok_status();
    case Value::Type::Int:
      out = static_cast<F>(v.int_value);
      return ok_status();
    case Value::Type::Float:
      out = number_text_to<F>(v.text);
      return ok_status();
    default:
      return detail::expected_error(v, std::is_same_v<F, float> ? "a 32-bit float" : "a 64-bit float");
  }
}

}  // namespace

Status read_float(const Value& v, float& out) { return read_floating(v, out); }
Status read_double(const Value& v, double& out) { return read_floating(v, out); }

Status read_integer_u64(const Value& v, std::uint64_t& out, std::uint64_t max) {
  const std::string expected = fmt::format("an integer from 0 to {}", max);
  if (v.type == Value::Type::UInt) {
    if (v.uint_value > max) return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    out = v.uint_value;
    return ok_status();
  }
  // An Int is negative by construction, so it is out of range whatever max is. It gets the
  // "invalid value" text, not the type mismatch that a string or a Float such as 5.0 gets.
  if (v.type == Value::Type::Int) return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
  return detail::expected_error(v, expected);
}

Status read_integer_i64(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max) {
  const std::string expected = fmt::format("an integer from {} to {}", min, max);
  if (v.type == Value::Type::UInt) {
    // max < 0 must be tested first: cast to unsigned, a max of -1 would become the largest 64-bit
    // value and let every number through.
    if (max < 0 || v.uint_value > static_cast<std::uint64_t>(max))
      return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    out = static_cast<std::int64_t>(v.uint_value);
    return ok_status();
  }
  if (v.type == Value::Type::Int) {
    if (v.int_value < min || v.int_value > max)
      return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    out = v.int_value;
    return ok_status();
  }
  return detail::expected_error(v, expected);
}

namespace {

std::string variant_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

// Names are compared byte for byte, so letter case matters. index is written on a match only.
Status find_variant(std::string_view name, std::span<const std::string_view> names, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return ok_status();
    }
  }
  return fail(fmt::format("unknown variant {}, expected one of {}", quoted_excerpt(name), variant_list(names)));
}

}  // namespace

Status read_variant(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
  if (v.type == Value::Type::String) return find_variant(v.text, names, index);
  if (v.type == Value::Type::Object) {
    if (v.members.size() != 1) {
      return fail(v.members.empty() ? std::string("invalid type: empty map, expected an enum variant")
                                    : std::string("invalid type: map with more than one member, expected an enum variant"));
    }
    const auto& [key, inner] = v.members.front();
    // A local index keeps the caller's one unchanged if the member's value turns out not to be
    // null.
    std::size_t i = 0;
    Status s = find_variant(key, names, i);
    if (!s) return s;
    if (!inner.is_null()) return detail::expected_error(inner, "unit variant (null)");
    index = i;
    return ok_status();
  }
  return detail::expected_error(v, "an enum variant: " + variant_list(names));
}

Status read_record(const Value& v, std::string_view what, std::span<const Field> fields) {
  if (v.type == Value::Type::Object) {
    // One flag per field, not per key: a repeated unknown key is skipped like a single one.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) continue;  // unknown key: skipped with its value
      if (seen[i]) return fail(fmt::format("duplicate field `{}`", fields[i].name));
      seen[i] = true;
      Status s = fields[i].read(value);
      // Prefixes build up from the inside out. If field "a" is read with read_vector and
      // read_bool, a null as its third element gives "a: [2]: invalid type: null, expected a
      // boolean".
      if (!s) return detail::prefix_error(s, fields[i].name);
    }
    return ok_status();
  }
  if (v.type == Value::Type::Array) {
    // Values match fields by position. A shorter array leaves the remaining fields untouched; a
    // longer one fails before any field is read.
    if (v.items.size() > fields.size()) {
      return detail::length_error(v.items.size(),
                                  fmt::format("{} with at most {} elements", what, fields.size()));
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      Status s = fields[i].read(v.items[i]);
      if (!s) return detail::prefix_error(s, fields[i].name);
    }
    return ok_status();
  }
  return detail::expected_error(v, what);
}

Status parse_record(std::string_view text, std::string_view what, std::span<const Field> fields) {
  Result<Value> doc = parse(text);
  if (!doc) return Status::failure(doc.error());
  return read_record(*doc, what, fields);
}

}  // namespace qd::json
