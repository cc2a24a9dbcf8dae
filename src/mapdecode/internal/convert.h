// Scalar conversions, texts and names shared by the decoders' templates.
// Pure functions: safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "mapdecode/value.h"

namespace mapdecode::internal {

// The low 64 bits, in two's complement, of the integer part of d (truncated
// toward zero); 0 for NaN and the infinities. For every |d| < 2^63 this is
// what the plain conversion double -> int64 gives; beyond that the plain
// conversion is undefined, and this keeps the same rule (drop the high
// bits) that narrowing an integer to a smaller width follows.
uint64_t WrapToUint64(double d);

// d rounded to the nearest float, as IEEE 754 defines it (infinity beyond
// the float range), without relying on the language for out-of-range values.
float NarrowToFloat(double d);

// Text parsers of the weak conversions. On failure they return false and
// set *why to the parser's description ("parsing \"x\": invalid syntax",
// "parsing \"300\": value out of range").
// Integers: an optional sign (signed only), then "0x"/"0X" hexadecimal, a
// leading "0" octal, else decimal; the value must fit `bits` bits.
bool ParseIntText(std::string_view s, int bits, int64_t* out, std::string* why);
bool ParseUintText(std::string_view s, int bits, uint64_t* out, std::string* why);
// A decimal or hexadecimal floating-point number, "inf", "infinity" or
// "nan" (any case), with an optional sign, rounded at 32 or 64 bits.
bool ParseFloatText(std::string_view s, int bits, double* out, std::string* why);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE",
// "false", "False".
bool ParseBoolText(std::string_view s, bool* out, std::string* why);

// The shortest decimal text that reads back as d, never in exponent form
// ("NaN", "+Inf", "-Inf" for those).
std::string FormatDouble(double d);

// Equal ignoring letter case under simple case folding. Exact for every
// text compared with an ASCII text (ASCII letters, and the two non-ASCII
// letters that fold to ASCII ones: KELVIN SIGN to k, LATIN SMALL LETTER LONG S
// to s); other non-ASCII letters must be equal. Invalid UTF-8 bytes compare as
// U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Kind and type names of source values in messages.
std::string_view SourceKindName(const Value& v);  // "float64", "slice", "map", ...
std::string_view SourceTypeName(const Value& v);  // "float64", "[]interface {}", ...

// The name of a C++ type as messages give it: demangled, without namespaces
// ("routes::(anonymous namespace)::X" is "X").
std::string DemangledName(const std::type_info& type);
// `name` without its namespace qualifiers, template arguments included.
std::string WithoutNamespaces(std::string_view name);

// The segments of a dotted path ("a.b" -> {"a", "b"}; "" -> {""}).
std::vector<std::string_view> SplitPath(std::string_view path);

// "'<q>'" style quoting helpers keep the message templates readable.
inline std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

}  // namespace mapdecode::internal
