#include "models/bson_form.h"

namespace models::bson_internal {
namespace {

// 2^63 as a double: the first value past the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

bool ReadInt64(const bsondoc::Value& v, int64_t* out) {
  if (const int32_t* i = v.int32_if()) {
    *out = *i;
    return true;
  }
  if (const int64_t* i = v.int64_if()) {
    *out = *i;
    return true;
  }
  if (const double* d = v.double_if()) {
    if (!std::isfinite(*d) || *d >= kTwoTo63 || *d < -kTwoTo63) return false;
    *out = static_cast<int64_t>(*d);  // toward zero
    return true;
  }
  return false;
}

bool ReadUint64(const bsondoc::Value& v, uint64_t* out) {
  if (const double* d = v.double_if()) {
    if (!std::isfinite(*d) || *d >= 2 * kTwoTo63 || *d <= -1) return false;
    *out = static_cast<uint64_t>(*d);
    return true;
  }
  int64_t i = 0;
  if (!ReadInt64(v, &i) || i < 0) return false;
  *out = static_cast<uint64_t>(i);
  return true;
}

bool ReadDouble(const bsondoc::Value& v, double* out) {
  if (const double* d = v.double_if()) {
    *out = *d;
    return true;
  }
  if (const int32_t* i = v.int32_if()) {
    *out = *i;
    return true;
  }
  if (const int64_t* i = v.int64_if()) {
    *out = static_cast<double>(*i);
    return true;
  }
  return false;
}

bool ReadTime(const bsondoc::Value& v, Time* out) {
  const bsondoc::DateTime* dt = v.datetime_if();
  if (dt == nullptr) return false;
  *out = dt->ms == Time::kZeroUnixMillis ? Time() : Time::FromUnixMillis(dt->ms);
  return true;
}

}  // namespace models::bson_internal
