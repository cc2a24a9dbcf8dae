#include "models/json_writer.h"

#include <charconv>
#include <cmath>

namespace models {
namespace {

// Exponent texts come as e-07; JSON readers and the service's peers expect
// the shorter e-7.
void TrimExponent(std::string* s) {
  size_t n = s->size();
  // Only a two-digit negative exponent with a leading zero is shortened: "1e-07" (n=5, with 'e',
  // '-' and '0' at 1, 2 and 3) becomes "1e-7". "1e+21", "1.25e-10" and "5e-324" are left as they
  // are.
  if (n >= 4 && (*s)[n - 4] == 'e' && (*s)[n - 3] == '-' && (*s)[n - 2] == '0') s->erase(n - 2, 1);
}

// Lays out the shortest digits of a scientific text ("-1.2345e+03") in
// plain decimal form ("-1234.5"). Fixed-format to_chars would print every
// digit of the binary value instead (999999999999999868928 for 1e21-1e5).
std::string ScientificToPlain(const std::string& sci) {
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // The scientific text always carries an 'e' and a signed exponent, which stoi reads together
  // with its sign.
  int exponent = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.DIGITS * 10^(exponent + 1).
  int point = exponent + 1;
  std::string out = sign;
  // Point at or before the first digit: "1e-06" gives digits "1" and point -5, so the result is
  // "0.", five zeros and "1", that is 0.000001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

template <class F>
std::string FormatShortest(F v, F small, F large) {
  // NaN and infinities have no JSON number form, so null is returned before to_chars runs.
  if (!std::isfinite(v)) return "null";
  F abs = std::fabs(v);
  // Zero always takes the plain path: "-0e+00" gives sign "-", digits "0" and point 1, which
  // prints as "-0".
  bool exponent = abs != 0 && (abs < small || abs >= large);
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back as the same
  // value of type F, which is why 18.1f prints as 18.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (!exponent) return ScientificToPlain(s);
  TrimExponent(&s);
  return s;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are
// not valid).
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* code_point) {
  // Reads bytes as unsigned so that bytes from 0x80 up compare as positive values.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  uint32_t cp;
  uint32_t min;
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, for example a lone 0xC3.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The overlong pair C0 AF decodes to 0x2F, which is below min 0x80, so it is rejected. UTF-16
  // surrogate values are rejected in the same way.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return len;
}

void AppendEscaped(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = Utf8SequenceLength(s, i, &cp);
    // One replacement is written per rejected byte, and scanning resumes at the next byte. So C0
    // AF gives two U+FFFD and the surrogate ED A0 80 gives three, because its continuation bytes
    // are not valid lead bytes.
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    if (len > 1) {
      // U+2028 and U+2029 are valid inside JSON strings but end lines in JavaScript source, so
      // they are escaped.
      if (cp == 0x2028 || cp == 0x2029) {
        out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out->append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
          out->append("\\u00");
          out->push_back(kHex[(c >> 4) & 0xF]);
          out->push_back(kHex[c & 0xF]);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

}  // namespace

// Below 1e-6 or from 1e21 up, values take exponent form; between these, they are plain decimals.
std::string FormatJsonDouble(double v) { return FormatShortest<double>(v, 1e-6, 1e21); }

std::string FormatJsonFloat(float v) { return FormatShortest<float>(v, 1e-6f, 1e21f); }

void JsonWriter::BeforeValue() {
  // A value written after a key follows its colon with no comma; clearing the flag lets the next
  // key get one.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level there is no entry and nothing to separate. Inside a container, every value but
  // the first gets a comma first.
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // The push comes after BeforeValue, so the comma is decided for the enclosing level and the new
  // container starts with no member.
  has_member_.push_back(false);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  if (!has_member_.empty()) has_member_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_member_.push_back(false);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  if (!has_member_.empty()) has_member_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendEscaped(&out_, key);
  out_.push_back(':');
  // Key already marked the member as present, so this flag makes the value's BeforeValue skip a
  // second comma.
  after_key_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  out_.append(FormatJsonDouble(v));
}

void JsonWriter::Float(float v) {
  BeforeValue();
  out_.append(FormatJsonFloat(v));
}

void JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendEscaped(&out_, v);
}

void JsonWriter::Time(const models::Time& t) {
  BeforeValue();
  out_.push_back('"');
  out_.append(FormatRfc3339(t));
  out_.push_back('"');
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

}  // namespace models
