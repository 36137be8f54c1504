/*
 * Checks the JSON layer in both directions: text to a Value tree to typed variables, and
 * OrderedJson back to text. Most read tests go through parsed, which hands a Value to one of the
 * read_ functions, and then look at both the status and the destination. Records take a shorter
 * path, from text through parse_record and a table of fields into a struct. One write test closes
 * the circle by reading its own output back and comparing bits.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/hostile_files.h"

using namespace qd;
using namespace qd::json;

namespace {

// A failed parse is recorded as a non-fatal failure and a default Value is returned, so the
// calling test goes on without dereferencing an empty result.
Value parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Value{};
}

// nested(3) gives "[[[]]]": the depth equals the number of opening brackets.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(JsonParse, RejectsWhatALenientParserWouldAccept) {
  // The explicit lengths keep the NUL and what follows it; built from the literal alone, the
  // string would end at the NUL. Here 2 + 1 + 7 = 10 bytes.
  const std::string with_nul_after("{}\0garbage", 10);
  const std::string with_nul_inside("{\"a\":\0 1}", 9);
  const std::string cases[] = {
      "\xEF\xBB\xBF{}",          // byte-order mark
      with_nul_after,           // text hidden behind a NUL
      with_nul_inside,
      "{} x",                   // trailing text
      "{}{}",
      "{} \f",                  // form feed is not JSON white space
      "",                       // no value
      "[1,]",
      "{\"a\":1,}",
      "\"\xC3\x28\"",           // invalid UTF-8 inside a string
      "// c\n{}",               // comments
      "NaN",
      "1e400",                  // beyond double
      nested(129),
  };
  for (const auto& text : cases) EXPECT_FALSE(parse(text).ok()) << '"' << text << '"';
}

TEST(JsonParse, AcceptsWhiteSpaceAndDeepNestingUpToTheLimit) {
  EXPECT_TRUE(parse(" \t\r\n{} \t\r\n").ok());
  // Together with the refusal of nested(129) above, this pins the default depth limit at exactly
  // 128.
  EXPECT_TRUE(parse(nested(128)).ok());
  EXPECT_FALSE(parse(nested(5), 4).ok());
  EXPECT_TRUE(parse(nested(4), 4).ok());
}

TEST(JsonParse, ValueLimitCountsEveryNode) {
  // Five nodes: the outer array, 0, the empty array, the object and "x". The key "a" is not
  // counted, so a limit of 5 passes and 4 fails.
  EXPECT_TRUE(parse("[0,[],{\"a\":\"x\"}]", kDefaultMaxDepth, 5).ok());
  EXPECT_FALSE(parse("[0,[],{\"a\":\"x\"}]", kDefaultMaxDepth, 4).ok());
  EXPECT_FALSE(parse("[[[]]]", kDefaultMaxDepth, 2).ok());

  // A text of tiny values fails at the limit instead of growing a tree of
  // fifty times its size.
  std::string zeros = "[0";
  // Builds 2 * kDefaultMaxValues zeros, about two bytes of text per value.
  for (std::size_t i = 1; i < 2 * kDefaultMaxValues; ++i) zeros += ",0";
  zeros += ']';
  Result<Value> r = Value{};
  // The parse has to run inside the callback for its memory to be measured; r lives outside
  // because the checks below need the result.
  const long growth = qd::testing::peak_growth_mib([&] { r = parse(zeros); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "more than 1000000 values");
  EXPECT_LT(growth, 250);
}

TEST(JsonParse, TreeKeepsEveryMemberInOrderWithNumberKinds) {
  const Value v = parsed(R"({"b":1,"a":-2,"b":2.50,"s":"x\u00e9","n":null,"big":18446744073709551616,"z":-0})");
  ASSERT_TRUE(v.is_object());
  // Must stop the test on a mismatch, since the lines below index the members. Seven means that
  // the repeated "b" was kept.
  ASSERT_EQ(v.members.size(), 7u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[1].first, "a");
  EXPECT_EQ(v.members[2].first, "b");
  EXPECT_EQ(v.members[0].second.type, Value::Type::UInt);
  EXPECT_EQ(v.members[1].second.type, Value::Type::Int);
  EXPECT_EQ(v.members[1].second.int_value, -2);
  EXPECT_EQ(v.members[2].second.type, Value::Type::Float);
  // The source spelling survives, trailing zero included, which lets a reader round from the text
  // itself.
  EXPECT_EQ(v.members[2].second.text, "2.50");
  EXPECT_EQ(v.members[3].second.text, "x\xC3\xA9");
  EXPECT_TRUE(v.members[4].second.is_null());
  EXPECT_EQ(v.members[5].second.type, Value::Type::Float);  // beyond 64 bits
  EXPECT_EQ(v.members[6].second.type, Value::Type::UInt);   // -0 is zero
}

TEST(JsonRead, IntegersRejectFractionsSignsAndOverflow) {
  // The spelling decides, not the value: 44100.0 and 1e2 are whole numbers, yet they are refused
  // as integers.
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t want;
  } cases[] = {
      {"0", true, 0},         {"4294967295", true, 4294967295u}, {"-0", true, 0},
      {"4294967296", false, 0}, {"-1", false, 0},                {"44100.0", false, 0},
      {"1e2", false, 0},      {"\"5\"", false, 0},               {"true", false, 0},
      {"null", false, 0},     {"18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    // 7 is no row's expected value, so finding it afterwards shows that a refused number left the
    // destination untouched.
    std::uint32_t out = 7;
    Status s = read_int(parsed(c.text), out);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.want : 7u) << c.text;
  }
  // The range is that of the destination type: 255 fits eight bits, 256 does not.
  std::uint8_t small = 0;
  EXPECT_TRUE(read_int(parsed("255"), small).ok());
  EXPECT_FALSE(read_int(parsed("256"), small).ok());
  std::int64_t wide = 0;
  // The magnitude of this minimum is one more than the largest int64, so reading the digits as a
  // signed number and negating afterwards would overflow. The same digits without the sign are
  // refused below.
  EXPECT_TRUE(read_int(parsed("-9223372036854775808"), wide).ok());
  EXPECT_EQ(wide, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(read_int(parsed("9223372036854775808"), wide).ok());
}

TEST(JsonRead, FloatsAreRoundedOnceFromTheNumberText) {
  // Values outside the float range are not errors: 1e39 becomes infinity and 1e-50 zero. This
  // differs from 1e400, which parse already refuses because it exceeds a double.
  struct Case {
    const char* text;
    float want;
  } cases[] = {
      {"3", 3.0f},
      {"-7", -7.0f},
      {"0.6", 0.6f},
      {"1E-3", 1e-3f},
      // Through a double this would land on a tie and round to 1.0f.
      {"1.00000005960464477550", std::nextafter(1.0f, 2.0f)},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
      {"1e-400", 0.0f},
      {"1.4e-45", std::numeric_limits<float>::denorm_min()},
  };
  for (const auto& c : cases) {
    float out = 0.0f;
    ASSERT_TRUE(read_float(parsed(c.text), out).ok()) << c.text;
    // Comparing bits also tells 0.0 from -0.0, which compare equal as floats.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out), std::bit_cast<std::uint32_t>(c.want)) << c.text;
  }
  float out = 1.0f;
  // Non-finite floats are written as null, but a plain float does not accept null back;
  // read_optional does.
  EXPECT_FALSE(read_float(parsed("null"), out).ok());
  EXPECT_FALSE(read_float(parsed("\"1\""), out).ok());
  EXPECT_EQ(out, 1.0f);
  double d = 0;
  ASSERT_TRUE(read_double(parsed("0.1"), d).ok());
  EXPECT_EQ(d, 0.1);
}

TEST(JsonWrite, FloatsShortestWithFractionOrExponentAndNonFiniteAsNull) {
  // The text holds the fewest digits that identify the float: 0.8f widened to double would print
  // as 0.800000011920929. Whole numbers get ".0" so that they read back as floats, and -0.0 keeps
  // its sign.
  struct Case {
    float value;
    const char* want;
  } cases[] = {
      {2.0f, "2.0"},     {0.8f, "0.8"},     {0.6f, "0.6"},     {1e20f, "1e+20"},
      {-0.0f, "-0.0"},   {1e-7f, "1e-07"},  {123456.0f, "123456.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    OrderedJson j = c.value;
    EXPECT_EQ(dump_compact(j), c.want) << c.value;
  }
}

TEST(JsonWrite, EveryFinitePatternSampleReadsBackBitExact) {
  // A spread of bit patterns over the whole finite range, subnormals included.
  for (std::uint64_t bits = 1; bits < 0x7F800000u; bits += 0x9E3779u) {
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits) | sign);
      OrderedJson j = f;
      const std::string text = dump_compact(j);
      // Without a point or an exponent the parser would class the text as an integer.
      ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
      float back = 0.0f;
      ASSERT_TRUE(read_float(parsed(text), back).ok()) << text;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << text;
    }
  }
}

TEST(JsonWrite, PrettyLayoutKeepsInsertionOrderAndSurvivesInvalidUtf8) {
  OrderedJson j = OrderedJson::object();
  j["z"] = 1;
  j["a"] = OrderedJson::array();
  j["m"] = OrderedJson::object();
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one.
  j["bad"] = std::string("a\xFF" "b");
  std::string out;
  // By default nlohmann's dump throws on invalid UTF-8. Here the bad byte has to come out as
  // U+FFFD, the bytes EF BF BD.
  ASSERT_NO_THROW(out = dump_pretty(j));
  EXPECT_EQ(out, "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {},\n  \"bad\": \"a\xEF\xBF\xBD" "b\"\n}");
}

TEST(JsonRead, VariantsByExactNameOrSingleNullMember) {
  // The result is an index into this array, so the order counts: "Aiff" gives 1. "aiff" is refused
  // because case matters.
  const std::string_view names[] = {"Wav", "Aiff"};
  struct Case {
    const char* text;
    bool ok;
    std::size_t want;
  } cases[] = {
      {R"("Aiff")", true, 1},         {R"({"Aiff":null})", true, 1}, {R"("aiff")", false, 0},
      {R"({"Aiff":null,"Wav":null})", false, 0}, {R"({"Aiff":1})", false, 0},
      {R"({})", false, 0},            {R"(1)", false, 0},           {R"({"Mp3":null})", false, 0},
  };
  for (const auto& c : cases) {
    std::size_t i = 99;
    EXPECT_EQ(read_variant(parsed(c.text), names, i).ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(i, c.want) << c.text;
    }
  }
  std::size_t i = 0;
  const Status s = read_variant(parsed(R"("Flac")"), names, i);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("`Wav`, `Aiff`"), std::string::npos) << s.error();
}

namespace {

// The defaults differ from what empty members would hold, so a key missing from the input shows up
// as 1 or "def".
struct Pair {
  std::uint32_t a = 1;
  std::string b = "def";
};

// Each field ties a key to a reader that writes straight into p. The order of the fields is also
// the order of the array form: [5,"y"] sets a to 5 and b to "y".
Status read_pair(std::string_view text, Pair& p) {
  const Field fields[] = {
      {"a", [&](const Value& v) { return read_int(v, p.a); }},
      {"b", [&](const Value& v) { return read_string(v, p.b); }},
  };
  return parse_record(text, "struct Pair", fields);
}

}  // namespace

TEST(JsonRead, RecordRules) {
  // Both forms may leave fields out, which then keep their defaults. Keys are case-sensitive, so
  // "A" counts as unknown, and a repeated key inside a skipped value does no harm.
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t a;
    const char* b;
  } cases[] = {
      {R"({})", true, 1, "def"},
      {R"([])", true, 1, "def"},
      {R"({"b":"x"})", true, 1, "x"},
      {R"([5])", true, 5, "def"},
      {R"([5,"y"])", true, 5, "y"},
      {R"({"A":9,"x":[{"k":1,"k":2}],"a":3})", true, 3, "def"},  // unknown keys skipped
      {R"({"a":3,"a":3})", false, 0, ""},                          // repeated known key
      {R"([5,"y",1])", false, 0, ""},                               // too long
      {R"({"a":"3"})", false, 0, ""},
      {R"("x")", false, 0, ""},
      {R"(null)", false, 0, ""},
      {R"({"a":3} x)", false, 0, ""},
  };
  for (const auto& c : cases) {
    Pair p;
    const Status s = read_pair(c.text, p);
    EXPECT_EQ(s.ok(), c.ok) << c.text << (s.ok() ? "" : " -> " + s.error());
    // The members are compared only after a success that was expected, so the a and b columns of
    // refused rows mean nothing.
    if (c.ok && s.ok()) {
      EXPECT_EQ(p.a, c.a) << c.text;
      EXPECT_EQ(p.b, c.b) << c.text;
    }
  }
  Pair p;
  // Both values are the same, so it is the repetition itself that is refused, not a conflict.
  const Status dup = read_pair(R"({"b":"1","b":"1"})", p);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("duplicate field `b`"), std::string::npos);
}

TEST(JsonRead, ContainersOptionalsAndFixedArrays) {
  std::vector<std::string> list;
  EXPECT_TRUE(read_vector(parsed(R"(["a","b"])"), list, read_string).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(read_vector(parsed(R"(["a",1])"), list, read_string).ok());
  EXPECT_EQ(list.size(), 2u);  // unchanged on error
  // The last argument caps the number of elements: three exceed 2.
  EXPECT_FALSE(read_vector(parsed(R"(["a","b","c"])"), list, read_string, 2).ok());

  // Starts with a value, so the null below has to clear it and not merely leave it empty.
  std::optional<float> opt = 1.0f;
  EXPECT_TRUE(read_optional(parsed("null"), opt, read_float).ok());
  EXPECT_FALSE(opt.has_value());
  EXPECT_TRUE(read_optional(parsed("4"), opt, read_float).ok());
  EXPECT_EQ(opt, 4.0f);

  std::array<float, 2> pair{};
  EXPECT_TRUE(read_fixed_array(parsed("[1, 2.5]"), pair, read_float).ok());
  EXPECT_EQ(pair[1], 2.5f);
  // The length must match exactly: one element too few or too many is an error, not a partial
  // fill.
  EXPECT_FALSE(read_fixed_array(parsed("[1]"), pair, read_float).ok());
  EXPECT_FALSE(read_fixed_array(parsed("[1,2,3]"), pair, read_float).ok());
  EXPECT_FALSE(read_fixed_array(parsed("[1,null]"), pair, read_float).ok());
}
