/*
 * Implements the shared handler helpers: binding a route context to a handler, reading a body held
 * in memory or spooled to a file, and a SAX scan that rejects record bodies carrying an over-long
 * text value. It also parses X-Request-Options and provides the session and TeamId checks. Each
 * check answers 401 itself and returns false or no team, so the handler only has to return. The
 * route-check factories wrap the same checks for the server to run on a request head. JSON answers
 * go out through internal::WriteBody, status first, then body.
 */
#include "routes/kit.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "logging/log.h"
#include "routes/decimal.h"

namespace routes {

net::Handler Bind(const RouteContext& ctx, RouteHandler handler) {
  // The lambda captures ctx by value, so the bound handler keeps its own copy after Bind returns.
  // The repositories that copy refers to must outlive the router.
  return [ctx, handler](net::ResponseWriter& w, net::Request& r) { handler(ctx, w, r); };
}

apperrors::Result<std::string> ReadBody(const net::Request& r) {
  // An empty body_file means the server kept the body in memory.
  if (r.body_file.empty()) return r.body;
  std::ifstream in(r.body_file, std::ios::binary);
  std::string body;
  if (in) body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that will not open leaves the body empty and is_open false. bad() catches a failure
  // partway through the read. Reaching end of file sets only eofbit and failbit, so a complete
  // read passes.
  if (!in.is_open() || in.bad()) {
    return apperrors::Status::Internal("cannot read the request body from " + r.body_file);
  }
  return body;
}

namespace {

// Finds the first text value longer than kRecordTextLimit, and the key it
// stands under; reads on past nothing else.
class LongTextFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found() const { return found_; }
  const std::string& key() const { return key_; }
  size_t size() const { return size_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    if (value.size() <= kRecordTextLimit) return true;
    found_ = true;
    // The most recent key read. For {"a":"x","b":["<long>"]} this names "b"; for a long top-level
    // string it is empty.
    key_ = last_key_;
    size_ = value.size();
    return false;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& value) override {
    last_key_ = value;
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Stopping without setting found_ hands a non-JSON body back unchanged, so the decoder reports
  // its own error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool found_ = false;
  std::string key_;
  std::string last_key_;
  size_t size_ = 0;
};

}  // namespace

apperrors::Result<std::string> ReadRecordBody(const net::Request& r) {
  ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LongTextFinder finder;
  // Non-strict parsing does not require the input to end after the first value.
  nlohmann::json::sax_parse(body, &finder, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  if (finder.found()) {
    return apperrors::Status::InvalidArgument(
        "The text of \"" + finder.key() + "\" holds " + std::to_string(finder.size()) +
        " bytes; a record's text may hold at most " + std::to_string(kRecordTextLimit) + ".");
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
    // With no ';' left, substr(start, npos) takes the rest. "a;respond" yields {"a","respond"},
    // "respond " with a space matches nothing, and a missing header yields {""}.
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
  // A header that authenticateClient accepted but ParseDecimal cannot read is still answered 401.
  if (!team_id) TriggerDefaultUnauthorizedRequest(w);
  return team_id;
}

bool CheckLanClientLogged(net::ResponseWriter& w, const net::Request& r) {
  if (authenticateClient(r)) return true;
  logging::Error("NOT AUTHORIZED");
  TriggerDefaultUnauthorizedRequest(w);
  return false;
}

HeadCheck SessionRouteCheck(const RouteContext& ctx) {
  return [ctx](net::ResponseWriter& w, const net::Request& r) { return CheckSession(ctx, w, r); };
}

// The plain check functions convert directly to HeadCheck; only the session check needs a capture
// for its context.
HeadCheck LanRouteCheck() { return CheckLanClient; }

HeadCheck LanLoggedRouteCheck() { return CheckLanClientLogged; }

void WriteJsonAnswer(net::ResponseWriter& w, int status, models::JsonWriter& json) {
  internal::WriteBody(w, status, json.Take());
}

namespace internal {
void WriteBody(net::ResponseWriter& w, int status, const std::string& body) {
  // The status is written before any body bytes.
  w.WriteHeader(status);
  w.Write(body);
}
}  // namespace internal

}  // namespace routes
