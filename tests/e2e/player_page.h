#pragma once

// What the end-to-end tests read and do on the launcher's page as a player
// would, written as DOM expressions for PageDriver.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "page_driver.h"

namespace launcher::testing::player {

// A whole file's bytes; empty when it cannot be read (not there yet).
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `text` as a JavaScript string literal.
inline std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline const std::string kStatus = "(document.querySelector('.status-line')?.textContent ?? null)";
inline const std::string kLoginOpen = "(!!document.getElementById('login-modal-form'))";
inline const std::string kAccountName = "(document.querySelector('.account-name')?.textContent ?? null)";

// Clicks the enabled button whose text is `text`; false when there is none.
inline std::string click_button(const std::string& text) {
  return "(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === " +
         js_string(text) + " && !b.disabled); if (!b) return false; b.click(); return true; })()";
}

// True while an enabled button reads `text`.
inline std::string button_enabled(const std::string& text) {
  return "[...document.querySelectorAll('button')].some(b => b.textContent.trim() === " + js_string(text) +
         " && !b.disabled)";
}

// Types `value` into the field with the id `id`, as an input event tells it.
inline std::string type_into(const std::string& id, const std::string& value) {
  return "(() => { const el = document.getElementById(" + js_string(id) +
         "); if (!el) return false; el.focus(); el.value = " + js_string(value) +
         "; el.dispatchEvent(new Event('input', {bubbles: true})); return true; })()";
}

// Evaluates `expression` in the page and answers its value as JSON; a
// failure fails the test and answers "".
inline std::string eval(PageDriver& page, const std::string& expression) {
  auto r = page.evaluate(expression);
  EXPECT_TRUE(r.ok()) << expression << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : "";
}

// Waits until `expression` holds in the page; fails the test, naming the
// status line, when it does not.
inline void wait_page(PageDriver& page, const std::string& expression,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto r = page.wait_until(expression, timeout);
  EXPECT_TRUE(r.ok()) << expression << ": " << (r.ok() ? "" : r.error().message) << "\n  status line: "
                      << eval(page, kStatus);
}

}  // namespace launcher::testing::player
