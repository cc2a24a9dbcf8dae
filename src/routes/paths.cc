/*
 * Implements the two URL path helpers. CleanRooted resolves segments with a stack of kept views,
 * and CleanPath wraps it to bring back a trailing slash. EscapePath percent-encodes each byte
 * outside the StaysInPath set.
 */
#include "routes/paths.h"

#include <vector>

namespace routes {
namespace {

// Lexical clean of a rooted path: the result starts with "/" and has no
// trailing "/" unless it is the root.
std::string CleanRooted(std::string_view p) {
  // The views point into p, so kept must not outlive the argument. Example: "a/./b//../c" keeps a,
  // pushes b, pops it on "..", then keeps c, giving "/a/c".
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view segment = p.substr(i, end - i);
    if (segment.empty() || segment == ".") {
      // repeated "/" or a "." segment: nothing to keep
    } else if (segment == "..") {
      // A ".." at the root has nothing to pop and is dropped, so "/../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  for (std::string_view s : kept) {
    out += '/';
    out += s;
  }
  // If every segment was dropped, the result is the root.
  return out.empty() ? "/" : out;
}

bool StaysInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '/':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string cleaned = CleanRooted(path);
  // "/docs/" stays "/docs/", and "/a/../" cleans to "/" without gaining a second slash.
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (StaysInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Uppercase hex, high nibble first: a blank (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace routes
