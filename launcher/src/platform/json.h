#pragma once

// Strict JSON reading and compact writing for every record the launcher
// exchanges with the site, the page and its own files.
//
// A record is declared once:
//
//   struct Envelope { std::uint16_t status; std::string message; std::optional<Payload> data; };
//   template <> struct launcher::json::Model<Envelope> {
//     static constexpr auto fields = std::make_tuple(
//         json::field("status", &Envelope::status),
//         json::field("message", &Envelope::message),
//         json::field("data", &Envelope::data));
//   };
//
// and then read with json::read<Envelope>(text) and written with
// json::write(value). A field is required unless its member is std::optional.
//
// Reading rules (the same at every depth):
//  - the text is exactly one JSON value with only blank, tab, line feed and
//    carriage return around it; a byte-order mark is refused;
//  - a record is a JSON object (members in any order, unknown keys skipped
//    whatever their value, a known key given twice is an error, a missing
//    required field is an error) or a JSON array holding exactly one value
//    per field in declared order;
//  - texts only from strings, booleans only from true/false, integers only
//    from numbers written without fraction or exponent and inside the
//    member's range; optional members take null as none;
//  - any fault anywhere fails the whole reading.
//
// The error text of a failed reading describes the fault (where and what) for
// tests and logs; callers replace it with their own message.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace launcher::json {

// ---------------------------------------------------------------------------
// Parsed document

struct Member;

// A parsed JSON value. Objects keep their members in document order,
// duplicates included; numbers keep the kind the text was written in.
class Value {
 public:
  // `packed` is an item of an array that json::read keeps as its compact
  // JSON text until a record reads it (see parse_packed); no other reading
  // makes one.
  enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object, packed };

  struct Float {
    double value;
    std::string lexeme;  // the number exactly as written
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct Packed {
    std::string text;  // compact JSON of an object or an array
    friend bool operator==(const Packed&, const Packed&) = default;
  };

  // The makers are defined after Member: a variant holding std::vector<Member>
  // can be built or destroyed only once Member is complete.
  Value() = default;  // null
  static Value null();
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double d, std::string lexeme);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);
  static Value packed(std::string text);

  [[nodiscard]] Type type() const { return static_cast<Type>(v_.index()); }
  [[nodiscard]] bool is_null() const { return type() == Type::null; }
  [[nodiscard]] bool is_string() const { return type() == Type::string; }
  [[nodiscard]] bool is_array() const { return type() == Type::array; }
  [[nodiscard]] bool is_object() const { return type() == Type::object; }

  // Accessors; each requires the matching type().
  [[nodiscard]] bool as_bool() const { return std::get<1>(v_); }
  [[nodiscard]] std::int64_t as_integer() const { return std::get<2>(v_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<3>(v_); }
  [[nodiscard]] const Float& as_float() const { return std::get<4>(v_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<5>(v_); }
  [[nodiscard]] const std::vector<Value>& items() const { return std::get<6>(v_); }
  [[nodiscard]] std::vector<Value>& items() { return std::get<6>(v_); }
  [[nodiscard]] const std::vector<Member>& members() const { return std::get<7>(v_); }
  [[nodiscard]] std::vector<Member>& members() { return std::get<7>(v_); }
  [[nodiscard]] const std::string& packed_text() const { return std::get<8>(v_).text; }

  // The first member named `key` of an object, or nullptr (also for non-objects).
  [[nodiscard]] const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, Float, std::string,
                               std::vector<Value>, std::vector<Member>, Packed>;
  explicit Value(Storage v);
  Storage v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(Storage v) : v_(std::move(v)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
inline Value Value::integer(std::int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
inline Value Value::unsigned_integer(std::uint64_t u) { return Value(Storage(std::in_place_index<3>, u)); }
inline Value Value::floating(double d, std::string lexeme) {
  return Value(Storage(std::in_place_index<4>, Float{d, std::move(lexeme)}));
}
inline Value Value::string(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }
inline Value Value::array(std::vector<Value> items) {
  return Value(Storage(std::in_place_index<6>, std::move(items)));
}
inline Value Value::object(std::vector<Member> members) {
  return Value(Storage(std::in_place_index<7>, std::move(members)));
}
inline Value Value::packed(std::string text) { return Value(Storage(std::in_place_index<8>, Packed{std::move(text)})); }

// Parses one JSON text (rules above). Nesting deeper than max_depth is refused.
inline constexpr std::size_t max_depth = 512;
Result<Value> parse(std::string_view text);

// The same, with every object or array that is an item of an array kept as
// its compact JSON text (a packed value) as soon as it is read. A document
// of many records then takes about its own size in memory, not the several
// times a parsed value of each record takes; each record is parsed from its
// text when it is read.
Result<Value> parse_packed(std::string_view text);

// A value with every packed value in it parsed.
Value unpacked(const Value& value);

// Compact text of a parsed value (floats as they were written).
std::string write_value(const Value& value);

// ---------------------------------------------------------------------------
// Text helpers shared by the writer and by anything that shows bytes as text.

// Appends `text` as a JSON string literal: quotation mark, reverse solidus and
// control characters below U+0020 escaped; byte sequences that are not valid
// UTF-8 replaced by U+FFFD; everything else written unchanged.
void append_quoted(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// Record declarations

template <class T>
struct Model;  // specialised once per record, with `static constexpr auto fields`
                // (and, where its error texts name it, `expecting`)

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

template <class T>
concept Record = requires { Model<T>::fields; };

// A record whose model also names what the reader expects in its place
// (`static constexpr std::string_view expecting`), for its error texts.
template <class T>
concept Named = Record<T> && requires { Model<T>::expecting; };

namespace detail {

// Where in the document a reader is, for error texts. Built on the stack.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;      // set for a member
  std::size_t index = 0;     // used when key is empty and is_index
  bool is_index = false;
};

std::string describe(const Path* path);
Error fault(const Path* path, std::string_view what);
std::string_view type_name(const Value& value);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct Codec;

template <class T>
Result<void> read_into(const Value& value, T& out, const Path* path) {
  if (value.type() == Value::Type::packed) {
    auto item = parse(value.packed_text());
    if (!item) return fault(path, item.error().message);
    return Codec<T>::read(item.value(), out, path);
  }
  return Codec<T>::read(value, out, path);
}

template <class T>
void write_into(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

template <>
struct Codec<std::string> {
  static Result<void> read(const Value& v, std::string& out, const Path* path) {
    if (!v.is_string()) return fault(path, std::string("expected a string, found ") + std::string(type_name(v)));
    out = v.as_string();
    return success();
  }
  static void write(std::string& out, const std::string& s) { append_quoted(out, s); }
};

template <>
struct Codec<bool> {
  static Result<void> read(const Value& v, bool& out, const Path* path) {
    if (v.type() != Value::Type::boolean)
      return fault(path, std::string("expected true or false, found ") + std::string(type_name(v)));
    out = v.as_bool();
    return success();
  }
  static void write(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <class I>
std::string integer_name() {
  return std::string(std::is_signed_v<I> ? "signed " : "unsigned ") +
         std::to_string(std::numeric_limits<I>::digits + (std::is_signed_v<I> ? 1 : 0)) + "-bit integer";
}

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static Result<void> read(const Value& v, I& out, const Path* path) {
    if (v.type() == Value::Type::integer) {
      std::int64_t i = v.as_integer();
      if (std::in_range<I>(i)) {
        out = static_cast<I>(i);
        return success();
      }
      return fault(path, std::to_string(i) + " is out of range for a " + integer_name<I>());
    }
    if (v.type() == Value::Type::unsigned_integer) {
      std::uint64_t u = v.as_unsigned();
      if (std::in_range<I>(u)) {
        out = static_cast<I>(u);
        return success();
      }
      return fault(path, std::to_string(u) + " is out of range for a " + integer_name<I>());
    }
    if (v.type() == Value::Type::floating)
      return fault(path, "expected a " + integer_name<I>() + ", found the number " + v.as_float().lexeme);
    return fault(path, "expected a " + integer_name<I>() + ", found " + std::string(type_name(v)));
  }
  static void write(std::string& out, I i) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, i).ptr);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(const Value& v, std::optional<T>& out, const Path* path) {
    if (v.is_null()) {
      out.reset();
      return success();
    }
    T inner{};
    if (auto r = read_into(v, inner, path); !r) return r;
    out = std::move(inner);
    return success();
  }
  static void write(std::string& out, const std::optional<T>& o) {
    if (o) write_into(out, *o);
    else out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<void> read(const Value& v, std::vector<T>& out, const Path* path) {
    if (!v.is_array()) return fault(path, std::string("expected an array, found ") + std::string(type_name(v)));
    std::vector<T> items;
    items.reserve(v.items().size());
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      Path here{path, {}, i, true};
      T item{};
      if (auto r = read_into(v.items()[i], item, &here); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return success();
  }
  static void write(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      write_into(out, items[i]);
    }
    out += ']';
  }
};

// A JSON object of string keys; a key given twice is an error.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<void> read(const Value& v, std::map<std::string, T>& out, const Path* path) {
    if (!v.is_object()) return fault(path, std::string("expected an object, found ") + std::string(type_name(v)));
    std::map<std::string, T> entries;
    for (const Member& m : v.members()) {
      Path here{path, m.key, 0, false};
      T item{};
      if (auto r = read_into(m.value, item, &here); !r) return r;
      if (!entries.emplace(m.key, std::move(item)).second) return fault(&here, "key given twice");
    }
    out = std::move(entries);
    return success();
  }
  static void write(std::string& out, const std::map<std::string, T>& entries) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : entries) {
      if (!first) out += ',';
      first = false;
      append_quoted(out, key);
      out += ':';
      write_into(out, item);
    }
    out += '}';
  }
};

template <>
struct Codec<Value> {
  static Result<void> read(const Value& v, Value& out, const Path*) {
    out = unpacked(v);
    return success();
  }
  static void write(std::string& out, const Value& v) { out += write_value(v); }
};

template <Record T>
struct Codec<T> {
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Model<T>::fields)>>;

  static Result<void> read(const Value& v, T& out, const Path* path) {
    if (v.is_object()) return read_object(v, out, path);
    if (v.is_array()) return read_array(v, out, path);
    std::string expected = "an object or an array";
    if constexpr (Named<T>) expected = Model<T>::expecting;
    return fault(path, "expected " + expected + ", found " + std::string(type_name(v)));
  }

  static void write(std::string& out, const T& value) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out += ',';
                first = false;
                append_quoted(out, f.key);
                out += ':';
                write_into(out, value.*(f.member));
              }(),
              ...);
        },
        Model<T>::fields);
    out += '}';
  }

 private:
  static Result<void> read_object(const Value& v, T& out, const Path* path) {
    Result<void> status = success();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!status) return;
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                const Value* found = nullptr;
                for (const Member& m : v.members()) {
                  if (m.key != f.key) continue;
                  if (found) {
                    Path here{path, f.key, 0, false};
                    status = fault(&here, "key given twice");
                    return;
                  }
                  found = &m.value;
                }
                Path here{path, f.key, 0, false};
                if (!found) {
                  if constexpr (is_optional<M>::value) {
                    (out.*(f.member)).reset();
                  } else {
                    status = fault(&here, "required field missing");
                  }
                  return;
                }
                status = read_into(*found, out.*(f.member), &here);
              }(),
              ...);
        },
        Model<T>::fields);
    return status;
  }

  static Result<void> read_array(const Value& v, T& out, const Path* path) {
    if (v.items().size() != count) {
      std::string expected = "an array of ";
      if constexpr (Named<T>) expected = std::string(Model<T>::expecting) + " with ";
      return fault(path, "expected " + expected + std::to_string(count) + " elements, found " +
                             std::to_string(v.items().size()));
    }
    Result<void> status = success();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!status) return;
                Path here{path, f.key, 0, false};
                status = read_into(v.items()[i++], out.*(f.member), &here);
              }(),
              ...);
        },
        Model<T>::fields);
    return status;
  }
};

template <class T>
concept Readable = requires(const Value& v, T& t, const Path* p) { Codec<T>::read(v, t, p); };

}  // namespace detail

// ---------------------------------------------------------------------------
// Reading and writing

// Reads T from an already parsed value.
template <class T>
Result<T> from_value(const Value& value) {
  T out{};
  if (auto r = detail::read_into(value, out, nullptr); !r) return std::move(r).error();
  return out;
}

// Parses `text` and reads T from it; fails as a whole on any fault. The items
// of arrays are held packed until read, so that the memory taken is about
// the text's size plus T's.
template <class T>
Result<T> read(std::string_view text) {
  auto parsed = parse_packed(text);
  if (!parsed) return std::move(parsed).error();
  return from_value<T>(parsed.value());
}

// The same for a text that is of no use afterwards: it is dropped once
// parsed, before T is read, so that text and T are never held at once.
template <class T>
Result<T> read_owned(std::string text) {
  auto parsed = parse_packed(text);
  std::string().swap(text);
  if (!parsed) return std::move(parsed).error();
  return from_value<T>(parsed.value());
}

// Compact JSON: declared key order, none as null, no white space.
template <class T>
std::string write(const T& value) {
  std::string out;
  detail::write_into(out, value);
  return out;
}

// The same appended to `out`, whose room the caller may have made.
template <class T>
void append(std::string& out, const T& value) {
  detail::write_into(out, value);
}

// Pretty JSON with two-space indentation: each member and array element on a
// line of its own, "key": value, empty arrays and objects as [] and {}, no
// line feed after the last bracket.
std::string pretty(std::string_view compact_json);

template <class T>
std::string write_pretty(const T& value) {
  return pretty(write(value));
}

}  // namespace launcher::json
