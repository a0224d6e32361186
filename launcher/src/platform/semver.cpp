/*
 * Parses a semantic version text with one forward cursor, and orders two parsed versions.
 * Parser::run reads the parts in a fixed order (major, dot, minor, dot, patch, then an optional
 * "-" list and an optional "+" list), and each step returns on its first fault, so the error names
 * the part where reading stopped. Any text left over is reported against the last part read.
 * compare ranks the three numbers, then whether a pre-release exists, then the pre-release lists,
 * then the build lists. Both lists share the identifier helpers, which differ only in whether
 * leading zeros break a tie.
 */
#include "platform/semver.h"

#include <algorithm>
#include <limits>

#include "platform/utf8.h"

namespace launcher::semver {
namespace {

// These part names go into error texts and also pick rules: identifiers checks `part` against
// kPreRelease by content to apply the pre-release leading-zero rule.
constexpr std::string_view kMajor = "major version number";
constexpr std::string_view kMinor = "minor version number";
constexpr std::string_view kPatch = "patch version number";
constexpr std::string_view kPreRelease = "pre-release identifier";
constexpr std::string_view kBuild = "build metadata";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Needs at least one character, all digits: "0" and "007" are numeric, "1a" is not.
bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version> run() {
    // Empty input gets its own text instead of "unexpected end of input while parsing major
    // version number".
    if (text_.empty()) return make_error("empty text: a semantic version such as 1.2.3 was expected");
    Version version;
    if (auto failed = number(kMajor, version.major); !failed.ok()) return failed.error();
    if (auto failed = dot(kMajor); !failed.ok()) return failed.error();
    if (auto failed = number(kMinor, version.minor); !failed.ok()) return failed.error();
    if (auto failed = dot(kMinor); !failed.ok()) return failed.error();
    if (auto failed = number(kPatch, version.patch); !failed.ok()) return failed.error();

    // Remembers the last part read so that trailing text is reported after it. In "1.2.3-a b", the
    // pre-release list stops at the blank, and run reports "unexpected character ' ' after
    // pre-release identifier".
    std::string_view last = kPatch;
    if (peek('-')) {
      ++pos_;
      if (auto failed = identifiers(kPreRelease, version.pre_release); !failed.ok()) return failed.error();
      last = kPreRelease;
    }
    if (peek('+')) {
      ++pos_;
      if (auto failed = identifiers(kBuild, version.build); !failed.ok()) return failed.error();
      last = kBuild;
    }
    if (!at_end()) return unexpected_after(last);
    return version;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  bool peek(char c) const { return !at_end() && text_[pos_] == c; }

  // The character at the position, in single quotes; bytes that are not
  // UTF-8 show as U+FFFD.
  std::string quoted_char() const {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    // The length the lead byte announces: below 0x80 one byte, 0xF0 and up four, 0xE0 and up
    // three, anything else two. substr stops at the text's end, so a cut-off sequence is never
    // read past it.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view bytes = text_.substr(pos_, length);
    return "'" + (is_valid_utf8(bytes) ? std::string(bytes) : std::string("\xEF\xBF\xBD")) + "'";
  }
  Error unexpected_here(std::string_view part) const {
    if (at_end()) return make_error("unexpected end of input while parsing " + std::string(part));
    return make_error("unexpected character " + quoted_char() + " while parsing " + std::string(part));
  }
  // Unlike unexpected_here, which blames a character met inside a part, this blames the character
  // that follows a finished part. Both report end of input the same way.
  Error unexpected_after(std::string_view part) const {
    if (at_end()) return make_error("unexpected end of input while parsing " + std::string(part));
    return make_error("unexpected character " + quoted_char() + " after " + std::string(part));
  }

  Result<void> number(std::string_view part, std::uint64_t& out) {
    if (at_end() || !is_digit(text_[pos_])) return unexpected_here(part);
    // A lone "0" passes. "01" fails. In "0x", the number reads as 0 and "x" is left to the caller.
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
      return make_error("invalid leading zero in " + std::string(part));
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (!at_end() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // value * 10 + digit stays within kMax exactly when value <= (kMax - digit) / 10. At value
      // 1844674407370955161, digit 5 passes ((kMax-5)/10 is that value) and yields kMax itself.
      // Digit 6 is rejected ((kMax-6)/10 is one less).
      if (value > (kMax - digit) / 10) {
        return make_error("value of " + std::string(part) + " exceeds the largest unsigned 64-bit number, " +
                          std::to_string(kMax));
      }
      value = value * 10 + digit;
      ++pos_;
    }
    out = value;
    return success();
  }

  // The "." between two numbers; a text that ends here ends inside the
  // number before it.
  Result<void> dot(std::string_view before) {
    if (peek('.')) {
      ++pos_;
      return success();
    }
    // For "1.2", dot(kMinor) is at the end and reports the end of input while parsing the minor
    // version number. For "1x", it reports "unexpected character 'x' after major version number".
    return unexpected_after(before);
  }

  // Dot-separated identifiers up to the first character that cannot continue
  // them; what follows is left to the caller.
  Result<void> identifiers(std::string_view part, std::vector<std::string>& out) {
    for (;;) {
      const std::size_t start = pos_;
      while (!at_end() && is_identifier_char(text_[pos_])) ++pos_;
      const std::string_view identifier = text_.substr(start, pos_ - start);
      // An empty segment comes from "1.2.3-", "1.2.3-a..b" or "1.2.3-+b". Any other stopping
      // character, such as "_", is reported as an unexpected character while parsing the part.
      if (identifier.empty()) {
        if (at_end() || text_[pos_] == '.' || text_[pos_] == '+') {
          return make_error("empty identifier segment in " + std::string(part));
        }
        return unexpected_here(part);
      }
      // Only numeric pre-release identifiers of two or more characters are rejected: "-01" fails,
      // while "-0", "-0a" and build "+01" pass.
      if (part == kPreRelease && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0') {
        return make_error("invalid leading zero in " + std::string(part));
      }
      out.emplace_back(identifier);
      // Without a dot the list ends at the first non-identifier character, for instance the "+"
      // after a pre-release, and run decides what it may be.
      if (!peek('.')) return success();
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string_view without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // An all-zero string gives an empty view, so "0" and "000" compare equal by value.
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// Numbers of any length, written without leading zeros, by value.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // With no leading zeros, more digits means a larger number. At equal length, ASCII digit bytes
  // order like their values: "99" < "100" by length, "123" < "129" by bytes.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool count_leading_zeros) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    if (auto by_value = compare_digits(without_leading_zeros(a), without_leading_zeros(b)); by_value != 0) {
      return by_value;
    }
    // For build metadata, at equal value the identifier with more digits ranks higher, so "01" is
    // above "1". For pre-releases the tie stands.
    return count_leading_zeros ? a.size() <=> b.size() : std::strong_ordering::equal;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   bool count_leading_zeros) {
  // Identifiers compare pairwise over the shared length. If all of those tie, the shorter list
  // ranks lower: ["alpha"] < ["alpha", "1"].
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a[i], b[i], count_leading_zeros); order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse(std::string_view text) { return Parser(text).run(); }

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;

  // A release ranks above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // 1.0.0-alpha ranks below 1.0.0, whatever its identifiers.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Leading zeros are not counted here. Parsed pre-release numbers cannot have them anyway, so
  // equal values tie and the next identifier decides.
  if (auto order = compare_lists(a.pre_release, b.pre_release, false); order != 0) return order;

  // Build metadata breaks the remaining tie; none ranks lowest, which the
  // list comparison gives by length.
  return compare_lists(a.build, b.build, true);
}

}  // namespace launcher::semver
