/*
 * Implements the parsed-value side of the JSON layer. Builder takes nlohmann's SAX events and
 * assembles a Value tree on an explicit stack, parse_text screens the input and drives it, and the
 * writers turn a Value back into compact or indented text. With packing on, Builder stores each
 * container closed inside an array as its text from write_value, and unpacked or the record
 * readers parse that text again later. append_quoted escapes every key and string for both
 * writers, and the detail helpers build the "at path: what" error texts.
 */
#include "platform/json.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace launcher::json {
namespace {

// Builds a Value from nlohmann's SAX events, keeping member order and
// duplicate keys (nlohmann's own DOM would keep only one of them).
class Builder {
 public:
  // With `pack_items`, every object or array that is an item of an array is
  // kept as its compact text as soon as it closes.
  explicit Builder(bool pack_items = false) : pack_items_(pack_items) {}

  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(Value::null()); }
  bool boolean(bool b) { return put(Value::boolean(b)); }
  bool number_integer(std::int64_t i) { return put(Value::integer(i)); }
  bool number_unsigned(std::uint64_t u) { return put(Value::unsigned_integer(u)); }
  bool number_float(double d, const std::string& lexeme) { return put(Value::floating(d, lexeme)); }
  bool string(std::string& s) { return put(Value::string(std::move(s))); }
  bool binary(binary_t&) { return false; }  // not produced by the JSON reader

  // Each open pushes a container and an empty key slot; key() fills the slot of the innermost
  // object, and put() moves it out when the member's value arrives.
  bool start_object(std::size_t) { return open(Value::object({})); }
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array({})); }
  bool end_array() { return close(); }

  // Returning false stops sax_parse; the message kept here ends up in the error that parse_text
  // returns.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    error_ = std::move(what);
    return false;
  }

  std::optional<Value>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // With no container open, the value is the root; otherwise it joins the innermost container,
  // under the pending key when that container is an object.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) top.items().push_back(std::move(v));
    else top.members().push_back(Member{std::move(keys_.back()), std::move(v)});
    return true;
  }
  bool open(Value container) {
    // The check runs before pushing, so at most max_depth containers are open at once: 512 nested
    // arrays pass, and the 513th fails.
    if (stack_.size() >= max_depth) {
      error_ = "nesting deeper than " + std::to_string(max_depth) + " levels";
      return false;
    }
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  // The finished container is popped first, so the test looks at its parent. With packing on, an
  // object inside an array is stored as text such as {"a":1}, while the root and object members
  // stay parsed. Items packed inside it are written back verbatim.
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    if (pack_items_ && !stack_.empty() && stack_.back().is_array()) return put(Value::packed(write_value(done)));
    return put(std::move(done));
  }

  // stack_ and keys_ always have the same length: one pending key per open container.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  std::string error_;
  bool pack_items_;
};

void write_to(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null: out += "null"; break;
    case Value::Type::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Type::integer: out += std::to_string(v.as_integer()); break;
    case Value::Type::unsigned_integer: out += std::to_string(v.as_unsigned()); break;
    // Floats are written from their original lexeme, so 1.50 stays 1.50.
    case Value::Type::floating: out += v.as_float().lexeme; break;
    case Value::Type::string: append_quoted(out, v.as_string()); break;
    case Value::Type::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ',';
        first = false;
        write_to(out, item);
      }
      out += ']';
      break;
    }
    case Value::Type::packed: out += v.packed_text(); break;
    case Value::Type::object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, m.key);
        out += ':';
        write_to(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Non-empty containers get one line per element at depth+1, two spaces per level. Empty ones and
// scalars go to the compact writer, giving [] and {}.
void write_pretty_to(std::string& out, const Value& v, int depth) {
  if (v.is_array() && !v.items().empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      indent(out, depth + 1);
      write_pretty_to(out, v.items()[i], depth + 1);
      out += i + 1 < v.items().size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += ']';
  } else if (v.is_object() && !v.members().empty()) {
    out += "{\n";
    for (std::size_t i = 0; i < v.members().size(); ++i) {
      indent(out, depth + 1);
      append_quoted(out, v.members()[i].key);
      out += ": ";
      write_pretty_to(out, v.members()[i].value, depth + 1);
      out += i + 1 < v.members().size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
  } else {
    write_to(out, v);
  }
}

}  // namespace

// Linear scan; among duplicate keys, the first in document order wins.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

static Result<Value> parse_text(std::string_view text, bool pack_items) {
  // nlohmann's reader silently skips a byte-order mark; the documents we read
  // must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("invalid JSON: byte-order mark before the value");
  // nlohmann's reader takes a NUL byte as the end of the input and would
  // accept whatever follows it; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return make_error("invalid JSON: NUL byte in the text");
  Builder builder(pack_items);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // A reported failure and a missing root both fail; the builder's message is used when it set
  // one.
  if (!ok || !builder.root()) {
    return make_error("invalid JSON: " + (builder.error().empty() ? std::string("unreadable") : builder.error()));
  }
  return std::move(*builder.root());
}

Result<Value> parse(std::string_view text) { return parse_text(text, false); }

Result<Value> parse_packed(std::string_view text) { return parse_text(text, true); }

// Recurses through arrays and objects so that packed items at any depth are parsed; scalars are
// returned as they are. A packed text that fails to parse becomes null.
Value unpacked(const Value& value) {
  switch (value.type()) {
    case Value::Type::packed: {
      auto parsed = parse(value.packed_text());  // valid: it was written from a parsed value
      return parsed ? std::move(parsed).value() : Value();
    }
    case Value::Type::array: {
      std::vector<Value> items;
      items.reserve(value.items().size());
      for (const Value& item : value.items()) items.push_back(unpacked(item));
      return Value::array(std::move(items));
    }
    case Value::Type::object: {
      std::vector<Member> members;
      members.reserve(value.members().size());
      for (const Member& m : value.members()) members.push_back(Member{m.key, unpacked(m.value)});
      return Value::object(std::move(members));
    }
    default: return value;
  }
}

std::string write_value(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// Text that does not parse is returned unchanged.
std::string pretty(std::string_view compact_json) {
  auto parsed = parse(compact_json);
  if (!parsed) return std::string(compact_json);
  std::string out;
  write_pretty_to(out, parsed.value(), 0);
  return out;
}

// Invalid UTF-8 is replaced through utf8_lossy first. For valid input, valid stays empty and s
// views the original text.
void append_quoted(std::string& out, std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  const std::string_view s = valid.empty() ? text : std::string_view(valid);
  out += '"';
  // Runs of characters written unchanged are appended whole; they are found
  // eight bytes at a time.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // True when some byte of x is zero; XOR with a repeated character turns each matching byte into
  // zero.
  const auto has_zero_byte = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skips whole 8-byte words that need no escaping. A word stops the loop when any byte is below
    // 0x20, a quotation mark or a reverse solidus, and the byte checks below then find which one.
    // Bytes of 0x80 and above are masked by ~word, so they never count as control.
    for (std::uint64_t word; s.size() - i >= 8; i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      const bool control = ((word - 0x20 * ones) & ~word & highs) != 0;
      if (control || has_zero_byte(word ^ ('"' * ones)) || has_zero_byte(word ^ ('\\' * ones))) break;
    }
    // The word loop can land exactly on the end; the pending run is appended after the loop.
    if (i == s.size()) break;
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the unchanged run before this byte, then escapes it. For a"b, "a" goes out, then the
    // escaped quote, and run moves past the quote.
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += buf;
      }
    }
  }
  out.append(s.substr(run));
  out += '"';
}

namespace detail {

// Walks from the innermost step up through parent, then reverses so the text reads from the root.
// Keys join with dots and indices follow in brackets, e.g. data.items[2].name.
std::string describe(const Path* path) {
  std::vector<const Path*> chain;
  for (const Path* p = path; p; p = p->parent) chain.push_back(p);
  std::reverse(chain.begin(), chain.end());
  std::string out;
  for (const Path* p : chain) {
    if (p->is_index) {
      out += '[' + std::to_string(p->index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += p->key;
    }
  }
  return out;
}

// Without a path, the fault concerns the top-level value.
Error fault(const Path* path, std::string_view what) {
  if (!path) return make_error("invalid document: " + std::string(what));
  return make_error("invalid document at " + describe(path) + ": " + std::string(what));
}

std::string_view type_name(const Value& value) {
  switch (value.type()) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return "a boolean";
    case Value::Type::integer:
    case Value::Type::unsigned_integer:
    case Value::Type::floating: return "a number";
    case Value::Type::string: return "a string";
    case Value::Type::array: return "an array";
    case Value::Type::object: return "an object";
    // A packed value holds only an object or an array, so its first character tells which.
    case Value::Type::packed: return value.packed_text().starts_with('[') ? "an array" : "an object";
  }
  return "a value";
}

}  // namespace detail
}  // namespace launcher::json
