#include "routes/kit.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "routes/decimal.h"

namespace routes {

net::Handler Bind(const RouteContext& ctx, RouteHandler handler) {
  return [ctx, handler](net::ResponseWriter& w, net::Request& r) { handler(ctx, w, r); };
}

apperrors::Result<std::string> ReadBody(const net::Request& r) {
  if (r.body_file.empty()) return r.body;
  std::ifstream in(r.body_file, std::ios::binary);
  std::string body;
  if (in) body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    return apperrors::Status::Internal("cannot read the request body from " + r.body_file);
  }
  return body;
}

bool stringInSlice(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool requestingResponse(const net::Request& r) {
  const std::string options = r.headers.Get("X-Request-Options");
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t end = options.find(';', start);
    items.push_back(options.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return stringInSlice("respond", items);
}

bool CheckSession(const RouteContext& ctx, net::ResponseWriter& w, const net::Request& r) {
  if (apperrors::Status session = IsAuthorized(r, ctx.sessions); !session.ok()) {
    TriggerUnauthorizedRequest(w, session);
    return false;
  }
  return true;
}

bool CheckLanClient(net::ResponseWriter& w, const net::Request& r) {
  if (!authenticateClient(r)) {
    TriggerDefaultUnauthorizedRequest(w);
    return false;
  }
  return true;
}

std::optional<int64_t> CheckLanTeam(net::ResponseWriter& w, const net::Request& r) {
  if (!CheckLanClient(w, r)) return std::nullopt;
  // Accepted, so the header reads as the signed-in team's id.
  std::optional<int64_t> team_id = ParseDecimal(r.headers.Get("TeamId"));
  if (!team_id) TriggerDefaultUnauthorizedRequest(w);
  return team_id;
}

void WriteJsonAnswer(net::ResponseWriter& w, int status, models::JsonWriter& json) {
  internal::WriteBody(w, status, json.Take());
}

namespace internal {
void WriteBody(net::ResponseWriter& w, int status, const std::string& body) {
  w.WriteHeader(status);
  w.Write(body);
}
}  // namespace internal

}  // namespace routes
