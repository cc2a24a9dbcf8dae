/*
 * Text-to-number and bool parsing with messages of the form parsing "text": reason, plus numeric
 * narrowing, code-point case-folded comparison, type naming and dotted-path splitting for the map
 * decoder. Integer parsing shares ParseMagnitude for the base prefix and digits, while
 * ParseIntText and ParseUintText apply sign and width limits. Float parsing goes through
 * std::from_chars in ParseFloatAt. EqualFold walks both strings one code point at a time through
 * NextRune and FoldRune.
 */
#include "mapdecode/internal/convert.h"

#include <cxxabi.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

namespace mapdecode::internal {
namespace {

// Gives e.g. parsing "12x": invalid syntax; every parse failure message here is built by it.
std::string Describe(std::string_view s, std::string_view what) {
  std::string out = "parsing \"";
  out += s;
  out += "\": ";
  out += what;
  return out;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 exceeds every base used, so any non-digit fails the d >= base check.
  return 99;
}

// Digits after the sign, with their base prefix. False for bad syntax;
// *overflow when the value does not fit 64 bits.
bool ParseMagnitude(std::string_view digits, uint64_t* out, bool* overflow) {
  // "0x" means hex and a leading 0 before more digits means octal: "010" is 8, "0" alone stays
  // decimal, and "0x" alone fails as empty.
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() >= 2 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t value = 0;
  *overflow = false;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return false;
    // Tests value * base + d against 2^64-1 before computing it; the loop goes on after an
    // overflow so that a later bad digit still reports syntax rather than range.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
      *overflow = true;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = value;
  return true;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class F>
bool ParseFloatAt(std::string_view s, double* out, std::string* why) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // Matched after the sign and in any case, so "-INF" is negative infinity; a NaN drops the sign.
  if (EqualsIgnoringAsciiCase(rest, "inf") || EqualsIgnoringAsciiCase(rest, "infinity")) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  if (EqualsIgnoringAsciiCase(rest, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  auto format = std::chars_format::general;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    format = std::chars_format::hex;
    rest.remove_prefix(2);
  }
  // from_chars would take a second sign, which no number text has.
  if (rest.empty() || rest[0] == '-' || rest[0] == '+') {
    *why = Describe(s, "invalid syntax");
    return false;
  }
  F value{};
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, format);
  // A partial parse such as "1.5x", or no digits at all as in ".", is a syntax error.
  if (end != rest.data() + rest.size() || ec == std::errc::invalid_argument) {
    *why = Describe(s, "invalid syntax");
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is out of range.
    long double wide = 0;
    // On out_of_range `value` is not set, so the text is re-read as long double to learn which way
    // it overflowed: for float, "1e39" reads as at least one and fails, "1e-50" is below one and
    // becomes a signed zero. If long double cannot hold it either, a '-' left after the sign was
    // stripped can only be a negative exponent.
    auto [wend, wec] = std::from_chars(rest.data(), rest.data() + rest.size(), wide, format);
    bool tiny = wec == std::errc{} ? std::fabs(wide) < 1.0L
                                   : rest.find_first_of("-") != std::string_view::npos;
    if (!tiny) {
      *why = Describe(s, "value out of range");
      return false;
    }
    *out = sign * 0.0;
    return true;
  }
  *out = sign * static_cast<double>(value);
  return true;
}

// One code point of s from *i (advancing *i); U+FFFD for a bad byte.
char32_t NextRune(std::string_view s, size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A bad or truncated sequence consumes one byte only, so decoding resumes at the very next byte.
  if (len == 0 || *i + static_cast<size_t>(len) > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits (0x1F, 0x0F or 0x07 for two, three or four bytes); for "é",
  // C3 A9, (0x03 << 6) | 0x29 gives U+00E9.
  char32_t r = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[*i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Over-long forms, surrogates and values beyond U+10FFFF are bad bytes.
  if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) ||
      (len == 4 && (r < 0x10000 || r > 0x10FFFF))) {
    ++*i;
    return 0xFFFD;
  }
  *i += static_cast<size_t>(len);
  return r;
}

// Any non-ASCII letter other than the two below, such as Ä against ä, matches only itself.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x212A) return 'k';  // KELVIN SIGN
  if (r == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return r;
}

}  // namespace

// Behaves as an integer cast that wraps modulo 2^64: -1.5 truncates to -1, fmod keeps -1, and 0 -
// 1 gives 2^64-1; NaN and infinities give 0.
uint64_t WrapToUint64(double d) {
  if (!std::isfinite(d)) return 0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // fmod is exact, so r is the integer part modulo 2^64, with d's sign.
  double r = std::fmod(std::trunc(d), kTwoTo64);
  if (r >= 0) return static_cast<uint64_t>(r);
  return uint64_t{0} - static_cast<uint64_t>(-r);
}

float NarrowToFloat(double d) {
  static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next (unrepresentable) float: from here on
  // round-to-nearest gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Converting a double beyond float's range to float is undefined, so overflow is settled first:
  // from the halfway point a signed infinity, between FLT_MAX and it a clamp to ±FLT_MAX.
  if (std::fabs(d) >= kOverflow) return static_cast<float>(std::copysign(INFINITY, d));
  if (std::fabs(d) > kMax) return static_cast<float>(std::copysign(kMax, d));
  return static_cast<float>(d);
}

bool ParseIntText(std::string_view s, int bits, int64_t* out, std::string* why) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  if (!ParseMagnitude(digits, &magnitude, &overflow)) {
    *why = Describe(s, "invalid syntax");
    return false;
  }
  // For bits = 8 the limit is 128, so "-128" is accepted and "128" is out of range; for bits = 64
  // it is 2^63, whose negation below yields INT64_MIN.
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min| of the width
  if (overflow || (negative ? magnitude > limit : magnitude >= limit)) {
    *why = Describe(s, "value out of range");
    return false;
  }
  *out = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ParseUintText(std::string_view s, int bits, uint64_t* out, std::string* why) {
  uint64_t value = 0;
  bool overflow = false;
  // No sign is taken here: a leading '+' or '-' reaches DigitValue and fails as invalid syntax.
  if (!ParseMagnitude(s, &value, &overflow)) {
    *why = Describe(s, "invalid syntax");
    return false;
  }
  // bits < 64 guards the shift, which would be undefined at 64; for bits = 16, 65536 >> 16 is 1
  // and fails.
  if (overflow || (bits < 64 && value >> bits != 0)) {
    *why = Describe(s, "value out of range");
    return false;
  }
  *out = value;
  return true;
}

bool ParseFloatText(std::string_view s, int bits, double* out, std::string* why) {
  // A 32-bit target parses as float, so "1e39" is out of range here though it fits 64 bits; the
  // result is widened back to double.
  return bits == 32 ? ParseFloatAt<float>(s, out, why) : ParseFloatAt<double>(s, out, why);
}

bool ParseBoolText(std::string_view s, bool* out, std::string* why) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  *why = Describe(s, "invalid syntax");
  return false;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 digits before the point; the smallest needs
  // 1074 digits after it.
  char buf[1200];
  // Without a precision, fixed to_chars writes the shortest digits that read back to d: 0.1 gives
  // "0.1", 1e21 all 22 digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
  return std::string(buf, end);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldRune(NextRune(a, &i)) != FoldRune(NextRune(b, &j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view SourceKindName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "invalid";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kInt:
      return "int64";
    case Value::Type::kUint:
      return "uint64";
    case Value::Type::kDouble:
      return "float64";
    case Value::Type::kString:
      return "string";
    case Value::Type::kList:
      return "slice";
    case Value::Type::kObject:
      return "map";
  }
  return "invalid";
}

std::string_view SourceTypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kList:
      return "[]interface {}";
    case Value::Type::kObject:
      return "map[string]interface {}";
    case Value::Type::kNull:
      return "<nil>";
    default:
      return SourceKindName(v);
  }
}

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return WithoutNamespaces(status == 0 && name ? std::string_view(name.get())
                                               : std::string_view(type.name()));
}

std::string WithoutNamespaces(std::string_view name) {
  static constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  std::string out;
  size_t word = 0;  // where the identifier being copied starts in `out`
  for (size_t i = 0; i < name.size();) {
    // Skipped whole because its parentheses and space would move `word`, and the resize at "::"
    // would then keep the qualifier.
    if (name.substr(i, kAnonymous.size()) == kAnonymous) {
      i += kAnonymous.size();
      word = out.size();
    } else if (name.substr(i, 2) == "::") {
      // `word` marks where the current identifier began, so "ns::Box<std::pair>" loses "ns" and,
      // once "<" has moved `word`, "std", giving "Box<pair>".
      out.resize(word);  // the qualifier just copied goes
      i += 2;
    } else {
      const char c = name[i++];
      out += c;
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) word = out.size();
    }
  }
  return out;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    // Every dot cuts, so "a..b" gives "a", "" and "b", and "" or a trailing dot yields an empty
    // segment; the result is never empty.
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace mapdecode::internal
