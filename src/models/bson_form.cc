/*
 * Implements the number and time readers declared in bson_form.h. Each reader is written once as a
 * template over the value type. Thin overloads then instantiate it for both bsondoc::Value and
 * bsondoc::ElementView, which offer the same *_if accessors.
 */
#include "models/bson_form.h"

namespace models::bson_internal {
namespace {

// 2^63 as a double: the first value past the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// One reading for both forms of a stored value: their *_if accessors
// agree.
template <class V>
bool ReadInt64Of(const V& v, int64_t* out) {
  // int32 is tried first, then int64, then double. A value of any other type gives false.
  if (auto i = v.int32_if()) {
    *out = *i;
    return true;
  }
  if (auto i = v.int64_if()) {
    *out = *i;
    return true;
  }
  if (auto d = v.double_if()) {
    // Both bounds are exact in a double: up to -2^63 is accepted, 2^63 is refused, and NaN and
    // infinity are refused. For example, 2.9 becomes 2 and -1.5 becomes -1.
    if (!std::isfinite(*d) || *d >= kTwoTo63 || *d < -kTwoTo63) return false;
    *out = static_cast<int64_t>(*d);  // toward zero
    return true;
  }
  return false;
}

template <class V>
bool ReadUint64Of(const V& v, uint64_t* out) {
  // A double is checked against the uint64 range directly, from above -1 up to but not including
  // 2^64. So -0.5 truncates to 0, while -1 is refused.
  if (auto d = v.double_if()) {
    if (!std::isfinite(*d) || *d >= 2 * kTwoTo63 || *d <= -1) return false;
    *out = static_cast<uint64_t>(*d);
    return true;
  }
  int64_t i = 0;
  // Integers go through the signed reader, and any negative value is refused.
  if (!ReadInt64Of(v, &i) || i < 0) return false;
  *out = static_cast<uint64_t>(i);
  return true;
}

template <class V>
bool ReadDoubleOf(const V& v, double* out) {
  if (auto d = v.double_if()) {
    *out = *d;
    return true;
  }
  if (auto i = v.int32_if()) {
    *out = *i;
    return true;
  }
  if (auto i = v.int64_if()) {
    *out = static_cast<double>(*i);
    return true;
  }
  return false;
}

template <class V>
bool ReadTimeOf(const V& v, Time* out) {
  auto dt = v.datetime_if();
  if (!dt) return false;
  *out = dt->ms == Time::kZeroUnixMillis ? Time() : Time::FromUnixMillis(dt->ms);
  return true;
}

}  // namespace

bool ReadInt64(const bsondoc::Value& v, int64_t* out) { return ReadInt64Of(v, out); }
bool ReadInt64(const bsondoc::ElementView& v, int64_t* out) { return ReadInt64Of(v, out); }
bool ReadUint64(const bsondoc::Value& v, uint64_t* out) { return ReadUint64Of(v, out); }
bool ReadUint64(const bsondoc::ElementView& v, uint64_t* out) { return ReadUint64Of(v, out); }
bool ReadDouble(const bsondoc::Value& v, double* out) { return ReadDoubleOf(v, out); }
bool ReadDouble(const bsondoc::ElementView& v, double* out) { return ReadDoubleOf(v, out); }
bool ReadTime(const bsondoc::Value& v, Time* out) { return ReadTimeOf(v, out); }
bool ReadTime(const bsondoc::ElementView& v, Time* out) { return ReadTimeOf(v, out); }

}  // namespace models::bson_internal
