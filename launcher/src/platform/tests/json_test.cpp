/*
 * Tests for the launcher's JSON reader, writer and shape describer, and for its UTF-8 helpers. The
 * records Inner and Outer are mapped to JSON by json::Model specializations, each listing a key
 * and a member pointer per field. The tests read text into these records and write records back
 * out, then compare the results. Reading is checked for strict grammar, per-field types and
 * ranges, the array form of a record, and error messages that give the field path. Writing is
 * checked for declared key order, null for empty optionals, escaping, pretty layout and the shape
 * text.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include "platform/json_shape.h"
#include "platform/utf8.h"

namespace launcher {
namespace {

// Record with one required text and one optional number, used nested in Outer, inside Outer's list
// and read on its own.
struct Inner {
  std::string name;
  // Being optional, size may be absent or null, so the array form ["a",null] reads with size
  // empty, and an empty size is written as null.
  std::optional<std::uint32_t> size;
};

// Outer holds the required fields status, message and numbers (the missing-required cases fail
// without them) alongside optional nested, list, map, raw, bool and 64-bit fields.
struct Outer {
  // A u16 field: 65535 and 0 read, 65536 and -1 fail, and 200.0, 2e2 and "200" are refused even
  // though each equals an integer.
  std::uint16_t status = 0;
  std::string message;
  std::optional<Inner> data;
  std::vector<std::int32_t> numbers;
  std::optional<std::vector<Inner>> list;
  std::optional<std::map<std::string, std::string>> cookies;
  // Takes any JSON value; when read as a record member it arrives unpacked, as
  // PackedItemsReadAsParsed checks.
  std::optional<json::Value> raw;
  std::optional<bool> flag;
  std::optional<std::int64_t> wide;
  std::optional<std::uint64_t> uwide;
};

// Valid text is checked eight bytes at a time: a sequence is judged the
// same wherever it lies, across the blocks of eight too.
TEST(Utf8, JudgesASequenceAtEveryPlaceInTheText) {
  // Valid two- and four-byte sequences, a bad lead byte, a truncated sequence and an encoded
  // surrogate.
  const std::string sequences[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80"};
  for (const auto& sequence : sequences)
    for (std::size_t at = 0; at <= 17; ++at) {
      // Filler always totals 17 bytes, so as at runs 0..17 the sequence starts at every offset
      // across three blocks of eight; at 7 a four-byte sequence spans bytes 7 to 10 and crosses
      // the first block edge.
      const std::string text = std::string(at, 'a') + sequence + std::string(17 - at, 'b');
      // The expected text is built from the lossy form of the bare sequence, so the test checks
      // that position changes nothing rather than fixing a particular replacement.
      const std::string expected = std::string(at, 'a') + utf8_lossy(sequence) + std::string(17 - at, 'b');
      EXPECT_EQ(utf8_lossy(text), expected) << "at " << at;
      EXPECT_EQ(is_valid_utf8(text), is_valid_utf8(sequence)) << "at " << at;
    }
}

}  // namespace
}  // namespace launcher

// Declared outside the anonymous namespace with qualified names because a specialization of
// json::Model must sit in a namespace enclosing json; tuple order is the order write emits keys.
template <>
struct launcher::json::Model<launcher::Inner> {
  static constexpr auto fields =
      std::make_tuple(json::field("name", &Inner::name), json::field("size", &Inner::size));
};

template <>
struct launcher::json::Model<launcher::Outer> {
  // This order also gives the array form: in ValuesAndArrayForm the ten elements fill status,
  // message, data, numbers, list, cookies, raw, flag, wide and uwide in turn.
  static constexpr auto fields = std::make_tuple(
      json::field("status", &Outer::status), json::field("message", &Outer::message),
      json::field("data", &Outer::data), json::field("numbers", &Outer::numbers), json::field("list", &Outer::list),
      json::field("cookies", &Outer::cookies), json::field("raw", &Outer::raw), json::field("flag", &Outer::flag),
      json::field("wide", &Outer::wide), json::field("uwide", &Outer::uwide));
};

namespace launcher {
namespace {

// readable is the expected ok() of json::read<Outer>; name labels a failing case.
struct Case {
  const char* name;
  std::string text;
  bool readable;
};

// Wraps `members` after the required fields.
std::string doc(const std::string& members) {
  // numbers is required, so it is included; the comma is added only for non-empty members, e.g.
  // doc(R"("flag":false)") gives {"status":200,"message":"ok","numbers":[],"flag":false}.
  return R"({"status":200,"message":"ok","numbers":[])" + (members.empty() ? "" : "," + members) + "}";
}

TEST(JsonRead, StrictRulesAtEveryDepth) {
  // Keys match only by exact case, unknown keys are skipped even when repeated while a known key
  // twice is refused, and 600 nested brackets exceed the allowed depth.
  const Case cases[] = {
      {"minimal", doc(""), true},
      {"trailing line feed", doc("") + "\n", true},
      {"white space around", " \t\r\n" + doc("") + " \n", true},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(""), false},
      {"empty body", "", false},
      {"only white space", "  \n", false},
      {"trailing garbage", doc("") + "x", false},
      {"second value", doc("") + doc(""), false},
      {"NUL after the value", doc("") + std::string(1, '\0'), false},
      {"NUL and text after the value", doc("") + std::string("\0xyz", 4), false},
      {"NUL after white space", doc("") + std::string(" \n\0", 3), false},
      {"NUL before the value", std::string(1, '\0') + doc(""), false},
      {"form feed is not white space", doc("") + "\f", false},
      {"missing required", R"({"message":"ok","numbers":[]})", false},
      {"required null", R"({"status":200,"message":null,"numbers":[]})", false},
      {"known key twice", R"({"status":200,"message":"ok","message":"ok","numbers":[]})", false},
      {"unknown key twice", doc(R"("x":1,"x":[1,{"a":null}])"), true},
      {"key differs in case", R"({"status":200,"Message":"x","message":"ok","numbers":[]})", true},
      {"case-only key does not count", R"({"status":200,"MESSAGE":"ok","numbers":[]})", false},
      {"u16 max", R"({"status":65535,"message":"","numbers":[]})", true},
      {"u16 zero", R"({"status":0,"message":"","numbers":[]})", true},
      {"u16 over", R"({"status":65536,"message":"","numbers":[]})", false},
      {"u16 negative", R"({"status":-1,"message":"","numbers":[]})", false},
      {"fraction", R"({"status":200.0,"message":"","numbers":[]})", false},
      {"exponent", R"({"status":2e2,"message":"","numbers":[]})", false},
      {"quoted number", R"({"status":"200","message":"","numbers":[]})", false},
      {"number as text", R"({"status":200,"message":1,"numbers":[]})", false},
      {"bool as text", R"({"status":200,"message":true,"numbers":[]})", false},
      {"i32 min", R"({"status":1,"message":"","numbers":[-2147483648]})", true},
      {"i32 under", R"({"status":1,"message":"","numbers":[-2147483649]})", false},
      {"null in array", R"({"status":1,"message":"","numbers":[null]})", false},
      {"i64 min", doc(R"("wide":-9223372036854775808)"), true},
      {"i64 over", doc(R"("wide":9223372036854775808)"), false},
      {"u64 max", doc(R"("uwide":18446744073709551615)"), true},
      {"u64 over", doc(R"("uwide":18446744073709551616)"), false},
      {"nested optional null", doc(R"("data":null)"), true},
      {"nested missing required", doc(R"("data":{"size":1})"), false},
      {"nested duplicate", doc(R"("data":{"name":"a","name":"a"})"), false},
      {"nested out of range", doc(R"("data":{"name":"a","size":4294967296})"), false},
      {"nested array form", doc(R"("data":["a",null])"), true},
      {"nested array form short", doc(R"("data":["a"])"), false},
      {"nested array form long", doc(R"("data":["a",1,2])"), false},
      {"array of records", doc(R"("list":[{"name":"a"},["b",2]])"), true},
      {"array of records bad element", doc(R"("list":[{"name":"a"},{"name":1}])"), false},
      {"map", doc(R"("cookies":{"a":"1","b":""})"), true},
      {"map key twice", doc(R"("cookies":{"a":"1","a":"1"})"), false},
      {"map non-text value", doc(R"("cookies":{"a":1})"), false},
      {"raw any value", doc(R"("raw":{"deep":[1,2.5e3,{"x":null}]})"), true},
      {"bool", doc(R"("flag":false)"), true},
      {"bool from number", doc(R"("flag":0)"), false},
      {"scalar root", "200", false},
      {"record as text", R"("x")", false},
      {"invalid UTF-8 in string", doc("\"x\":\"\xC3\x28\""), false},
      {"lone surrogate escape", doc(R"("x":"\ud800")"), false},
      {"comment", doc("") + "/* c */", false},
      {"too deep", doc(R"("x":)" + std::string(600, '[') + std::string(600, ']')), false},
  };
  for (const Case& c : cases) {
    auto r = json::read<Outer>(c.text);
    // On a mismatch the reader's own error message is printed next to the case name.
    EXPECT_EQ(r.ok(), c.readable) << c.name << ": " << (r.ok() ? std::string("read") : r.error().message);
  }
}

TEST(JsonRead, ValuesAndArrayForm) {
  // The whole record is given as an array, and data and the list element use the array form of
  // Inner as well.
  auto r = json::read<Outer>(
      R"([0,"",["n",7],[1,-2],[["a",null]],{"b":"x","a":"y"},[true,"\u00e9"],null,-5,5])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Outer& o = r.value();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.message, "");
  ASSERT_TRUE(o.data);
  EXPECT_EQ(o.data->name, "n");
  EXPECT_EQ(o.data->size, 7u);
  EXPECT_EQ(o.numbers, (std::vector<std::int32_t>{1, -2}));
  ASSERT_TRUE(o.list);
  ASSERT_EQ(o.list->size(), 1u);
  // The element ["a",null] leaves size empty.
  EXPECT_FALSE((*o.list)[0].size);
  EXPECT_EQ(o.cookies->at("a"), "y");
  ASSERT_TRUE(o.raw && o.raw->is_array());
  EXPECT_EQ(o.raw->items()[1].as_string(), "\xC3\xA9");
  // A null for an optional bool gives an empty optional, not false.
  EXPECT_FALSE(o.flag);
  EXPECT_EQ(o.wide, -5);
  EXPECT_EQ(o.uwide, 5u);
}

TEST(JsonRead, TextsAreTakenAsTheyStand) {
  auto r = json::read<Inner>(R"({"name":"  a\"\\\n\u0000b  "})");
  ASSERT_TRUE(r.ok());
  // The length 10 is given so the embedded NUL does not end the expected string.
  EXPECT_EQ(r.value().name, std::string("  a\"\\\n\0b  ", 10));
}

TEST(JsonRead, ErrorNamesTheField) {
  // -1 is out of range for the u32 size, and the message names the path with its array index.
  auto r = json::read<Outer>(doc(R"("list":[{"name":"a"},{"name":"b","size":-1}])"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("list[1].size"), std::string::npos) << r.error().message;
  auto missing = json::read<Outer>(R"({"status":1,"numbers":[]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("message: required field missing"), std::string::npos);
}

// The reader holds the objects and arrays inside arrays as their compact
// text until a record reads them: what it reads is what the whole parse
// gives, duplicates, number forms and escapes included.
TEST(JsonParse, PackedItemsReadAsParsed) {
  // The texts hold duplicate keys, number forms such as 2.50, 1.0E+2 and u64 max, escapes and deep
  // nesting, so a packed item has to survive all of them unchanged.
  const std::string texts[] = {
      R"([{"a":1,"a":2.50},[1.0E+2,-7,18446744073709551615],"s",null,[]])",
      R"({"deep":[[1,{"x":[{"y":"\u00e9\n\u0000"}]}],{}],"k":{"l":[{"m":true}]}})",
      R"([[[[{"n":[[]]}]]]])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto whole = json::parse(text);
    auto packed = json::parse_packed(text);
    ASSERT_TRUE(whole.ok() && packed.ok());
    // Unpacking must give the same tree as the whole parse, and writing either must give the same
    // text.
    EXPECT_EQ(json::unpacked(packed.value()), whole.value());
    EXPECT_EQ(json::write_value(packed.value()), json::write_value(whole.value()));
  }
  auto packed = json::parse_packed(texts[0]);
  // An object inside an array is kept as its exact source text, duplicate key included.
  EXPECT_EQ(packed->items()[0].type(), json::Value::Type::packed);
  EXPECT_EQ(packed->items()[0].packed_text(), R"({"a":1,"a":2.50})");
  EXPECT_EQ(packed->items()[2].as_string(), "s") << "scalars stay as they are";
  // A record's json::Value member is given unpacked.
  auto read = json::read<Outer>(doc(R"("raw":)" + texts[1]));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read->raw, json::parse(texts[1]).value());
}

TEST(JsonParse, KeepsOrderAndDuplicates) {
  // Both "b" members are kept in source order rather than merged.
  auto v = json::parse(R"({"b":1,"a":2,"b":3.50})");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[2].key, "b");
  // find returns the first match, 1, not the later 3.50.
  EXPECT_EQ(v->find("b")->as_unsigned(), 1u);
  // Numbers are written back in their source form, so 3.50 keeps its trailing zero.
  EXPECT_EQ(json::write_value(v.value()), R"({"b":1,"a":2,"b":3.50})");
}

TEST(JsonWrite, CompactDeclaredOrderNoneAsNull) {
  Outer o;
  o.status = 200;
  // Quote, backslash, newline, control byte 0x01 and the invalid byte 0xFF, each written a
  // different way.
  o.message = "a\"b\\c\n\x01\xFF";
  o.numbers = {-1, 2};
  o.list = std::vector<Inner>{{"x", 3}, {"y", std::nullopt}};
  // Written in key order, a before z, as std::map iterates.
  o.cookies = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  // Every field is written in model order, empty optionals as null; 0xFF becomes the replacement
  // character EF BF BD.
  EXPECT_EQ(json::write(o),
            R"({"status":200,"message":"a\"b\\c\n\u0001)"
            "\xEF\xBF\xBD"
            R"(","data":null,"numbers":[-1,2],"list":[{"name":"x","size":3},{"name":"y","size":null}],)"
            R"("cookies":{"a":"2","z":"1"},"raw":null,"flag":null,"wide":null,"uwide":null})");
  // What is written reads back to the same record.
  auto back = json::read<Outer>(json::write(o));
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Written forms are compared because the records define no equality.
  EXPECT_EQ(json::write(back.value()), json::write(o));
}

// Text is scanned eight bytes at a time: a character to escape is found
// wherever it lies in the text, before, in and after each block of eight.
TEST(JsonWrite, EscapesACharacterAtEveryPlaceInTheText) {
  const struct {
    char c;
    std::string escaped;
  } cases[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
               {'\x7f', "\x7f"}, {' ', " "}};
  for (const auto& c : cases)
    for (std::size_t at = 0; at < 20; ++at) {
      // Twenty bytes cover two full blocks of eight and a tail of four, and the character is moved
      // through every position.
      std::string text(20, 'a'), expected = "\"" + std::string(at, 'a') + c.escaped + std::string(19 - at, 'a') + "\"";
      text[at] = c.c;
      std::string out;
      json::append_quoted(out, text);
      EXPECT_EQ(out, expected) << "character " << int(c.c) << " at " << at;
    }
}

TEST(JsonWrite, Pretty) {
  Inner i{"x", 5};
  // Pretty form indents by two spaces and puts ": " after keys.
  EXPECT_EQ(json::write_pretty(i), "{\n  \"name\": \"x\",\n  \"size\": 5\n}");
  auto v = json::parse(R"({"a":[],"b":{},"c":[1,[2]]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::write_pretty(v.value()),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    [\n      2\n    ]\n  ]\n}");
}

// The shape names every key in the model's order, at every depth, and says
// which values may be null.
TEST(JsonShape, DescribesWhatWriteWrites) {
  // An optional wraps its inner shape in "nullable".
  EXPECT_EQ(json::shape<void>(), R"("null")");
  EXPECT_EQ(json::shape<std::optional<std::string>>(), R"({"nullable":"string"})");
  // Every integer width is given as "number", vectors as "list", string maps as "map" and
  // json::Value as "any".
  EXPECT_EQ(json::shape<Outer>(),
            R"({"fields":{"status":"number","message":"string",)"
            R"("data":{"nullable":{"fields":{"name":"string","size":{"nullable":"number"}}}},)"
            R"("numbers":{"list":"number"},)"
            R"("list":{"nullable":{"list":{"fields":{"name":"string","size":{"nullable":"number"}}}}},)"
            R"("cookies":{"nullable":{"map":"string"}},"raw":{"nullable":"any"},"flag":{"nullable":"boolean"},)"
            R"("wide":{"nullable":"number"},"uwide":{"nullable":"number"}}})");
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                   // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // Each valid case maps to itself, so validity is checked as the lossy output equalling the
  // input.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace launcher
