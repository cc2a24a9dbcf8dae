/*
 * Turns request text into int64 values. ParseDecimal accepts one optional sign and then digits
 * only, and fails with an empty optional. Atoi strips one '+' and leaves the rest to
 * std::from_chars, and fails with InvalidArgument.
 */
#include "routes/decimal.h"

#include <charconv>
#include <string>

namespace routes {

std::optional<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A bare sign or an empty text has no digits, so "+" and "" both give nullopt.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign, so that the smallest int64 still fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // Every character is already known to be a digit, so only overflow fails here:
  // "9223372036854775808" gives nullopt, while "-9223372036854775808" parses.
  if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return std::nullopt;
  }
  return value;
}

apperrors::Result<int64_t> Atoi(const std::string& text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // This is tested before the syntax check, so "99999999999999999999x" reports out of range rather
  // than invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return apperrors::Status::InvalidArgument("strconv.Atoi: parsing \"" + text +
                                              "\": value out of range");
  }
  if (ec != std::errc() || ptr != end || begin == end) {
    return apperrors::Status::InvalidArgument("strconv.Atoi: parsing \"" + text +
                                              "\": invalid syntax");
  }
  return value;
}

}  // namespace routes
