/*
 * Splits paths into their counted components with one walker and checks for a leading separator
 * apart from it, so that equality and the key follow the same rules. It works on the text alone
 * and never asks the file system.
 */
#include "config/paths.h"

#include <string_view>

namespace qd {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Walks the components of a path that count: no empty ones, no ".".
class Components {
 public:
  explicit Components(std::string_view s) : s_(s) {}
  // The next component, or false at the end.
  bool next(std::string_view& out) {
    // Goes round again after a "." component or an empty tail: "a/./b/" gives "a", then "b", then
    // false.
    while (pos_ < s_.size()) {
      while (pos_ < s_.size() && is_separator(s_[pos_])) ++pos_;
      const std::size_t start = pos_;
      while (pos_ < s_.size() && !is_separator(s_[pos_])) ++pos_;
      const std::string_view c = s_.substr(start, pos_ - start);
      if (!c.empty() && c != ".") {
        out = c;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool components_equal(std::string_view a, std::string_view b) {
  // The walker skips leading separators, so without this test "/a" and "a" would compare equal.
  const bool a_rooted = !a.empty() && is_separator(a.front());
  const bool b_rooted = !b.empty() && is_separator(b.front());
  if (a_rooted != b_rooted) return false;
  Components ca(a), cb(b);
  std::string_view x, y;
  for (;;) {
    const bool has_a = ca.next(x);
    const bool has_b = cb.next(y);
    if (has_a != has_b) return false;
    if (!has_a) return true;
    if (x != y) return false;
  }
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components_equal(std::string_view(a.native()), std::string_view(b.native()));
}

std::string path_key(const std::filesystem::path& p) {
  const std::string_view s(p.native());
  std::string key;
  key.reserve(s.size() + 1);
  const bool rooted = !s.empty() && is_separator(s.front());
  if (rooted) key += '/';
  Components c(s);
  std::string_view part;
  while (c.next(part)) {
    // The root "/" already separates the first component, so joining starts with the second:
    // "/a//b" becomes "/a/b", not "//a/b".
    if (key.size() > (rooted ? 1u : 0u)) key += '/';
    key.append(part);
  }
  return key;
}

}  // namespace qd
