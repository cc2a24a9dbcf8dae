#include "routes/lan_authentication.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "contexts/offline/reachable/reachable.h"
#include "routes/answers.h"

namespace routes {
namespace {

// An optional "+" or "-", then one or more decimal digits, within int64.
std::optional<int64_t> ParseTeamId(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign, so that the smallest int64 still fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool authenticateClient(const net::Request& request) {
  const std::optional<int64_t> team_id = ParseTeamId(request.headers.Get("TeamId"));
  if (!team_id) {
    PrintLine("No team id passed");
    return false;
  }
  return contexts::offline::reachable::ReachableForTeam(*team_id);
}

}  // namespace routes
