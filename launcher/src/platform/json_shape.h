#pragma once

// The shape of what json::write writes for a type, itself written as JSON:
// "string", "number", "boolean", "null" (for void: an answer without a
// value), "any" for a json::Value, {"nullable": shape} for std::optional,
// {"list": shape} for std::vector, {"map": shape} for a std::map of strings
// and {"fields": {key: shape, ...}} for a record, its keys in the model's
// order. The page contract (lib/tools/page_contract.cpp) describes
// the command answers and event payloads with it.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json.h"

namespace launcher::json {

template <class T>
std::string shape();

namespace detail {

template <class T>
struct ShapeOf;

template <>
struct ShapeOf<void> {
  static std::string text() { return "\"null\""; }
};
template <>
struct ShapeOf<std::string> {
  static std::string text() { return "\"string\""; }
};
template <>
struct ShapeOf<bool> {
  static std::string text() { return "\"boolean\""; }
};
template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct ShapeOf<I> {
  static std::string text() { return "\"number\""; }
};
template <class T>
struct ShapeOf<std::optional<T>> {
  static std::string text() { return "{\"nullable\":" + shape<T>() + "}"; }
};
template <class T>
struct ShapeOf<std::vector<T>> {
  static std::string text() { return "{\"list\":" + shape<T>() + "}"; }
};
template <class T>
struct ShapeOf<std::map<std::string, T>> {
  static std::string text() { return "{\"map\":" + shape<T>() + "}"; }
};
template <>
struct ShapeOf<Value> {
  static std::string text() { return "\"any\""; }
};
template <Record T>
struct ShapeOf<T> {
  static std::string text() {
    std::string out = "{\"fields\":{";
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
                if (!first) out += ',';
                first = false;
                append_quoted(out, field.key);
                out += ':' + shape<Member>();
              }(),
              ...);
        },
        Model<T>::fields);
    return out + "}}";
  }
};

}  // namespace detail

template <class T>
std::string shape() {
  return detail::ShapeOf<std::remove_cvref_t<T>>::text();
}

}  // namespace launcher::json
