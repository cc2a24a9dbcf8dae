/*
 * Sends each outgoing request through one of two request managers and one of two process-wide HTTP
 * clients, then turns the outcome into the Processor's result. The Processor builds a JsonRequest
 * from the current profile and refuses while offline. It picks LanManager in LAN-client mode and
 * CloudManager otherwise, and compares the answer's status with the one the verb expects. Each
 * manager builds its address and header fields, sends with its kept client, logs the timing and
 * copies the answer out. The kept clients are shared state behind clients_mu: GetClient creates
 * them lazily and only the test seam drops them.
 */
#include "api/api.h"

#include <strings.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client_setups.h"
#include "api/online_hook.h"
#include "api/process_state.h"
#include "api/redact.h"
#include "concurrency/mutex.h"
#include "config/config.h"
#include "logging/log.h"

namespace api {
namespace {

using apperrors::Result;
using apperrors::Status;

// ---- the two kept clients ---------------------------------------------------

concurrency::Mutex clients_mu;
// Both holders are heap-allocated and never freed, so they stay valid during static destruction at
// exit. Callers must hold clients_mu, and any setup other than kCloud maps to the LAN holder.
std::shared_ptr<HttpTransport>& KeptClient(ClientSetup setup) REQUIRES(clients_mu) {
  static auto* cloud = new std::shared_ptr<HttpTransport>();
  static auto* lan = new std::shared_ptr<HttpTransport>();
  return setup == ClientSetup::kCloud ? *cloud : *lan;
}

// Made on first use and kept for the life of the process.
std::shared_ptr<HttpTransport> GetClient(ClientSetup setup) {
  concurrency::MutexLock lock(clients_mu);
  auto& client = KeptClient(setup);
  // The first caller for a setup creates the client with that setup's options as they stand then.
  // Later callers share the same one until ResetKeptClients empties it.
  if (!client) client = std::make_shared<HttpTransport>(OptionsFor(setup));
  return client;
}

// Sets a header field, replacing an earlier one of the same name.
void SetHeader(HeaderFields& fields, std::string name, std::string value) {
  for (auto& [k, v] : fields) {
    // The size check comes first because strncasecmp over k.size() bytes would otherwise let
    // "Content" match "Content-Type". Case is ignored, so "content-type" replaces "Content-Type"
    // in its existing position.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(name), std::move(value));
}

void LogPerformed(const char* message, const HttpRequest& http, const JsonRequest& request,
                  std::chrono::milliseconds taken) {
  // Returns before building any fields when debug logging is off.
  if (!logging::Enabled(logging::Level::kDebug)) return;
  logging::WithFields({{"url", logging::V(http.url)},
                       {"verb", logging::V(http.method)},
                       {"email", logging::V(request.Email)},
                       {"timeTaken", logging::Value(std::chrono::nanoseconds(taken))}})
      .Debug(message);
}

Result<JsonResponse> ToJsonResponse(HttpResponse response) {
  JsonResponse out;
  out.StatusCode = response.status;
  out.Header = std::move(response.headers);
  out.Body = std::move(response.body);
  return out;
}

// Two plain lines on standard output, written in one go so that lines of
// concurrent requests do not interleave. The failure's text may be a peer's
// answer body, so secrets in it are masked as in the structured log, and
// only its first kilobyte is written.
void PrintApiFailure(const Status& failure) {
  const std::string lines =
      "Request returned a 404\n" + logging::Excerpt(RedactSecrets(failure.message())) + "\n";
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---- CloudManager -------------------------------------------------------------

Result<HttpRequest> CloudManager::BuildJsonRequest(const JsonRequest& request) const {
  // Header order matters: Content-Type is set first so an Options entry of that name overrides it.
  // The e-mail and token are set last, so they replace any same-named option.
  HttpRequest http;
  http.method = request.Verb;
  if (request.Url.find("://") != std::string::npos) {
    http.url = request.Url;
  } else {
    http.url = config::EnvSpecific().APIUrl + config::Api().Prefix + "/" + request.Url;
  }
  http.body = request.Data;
  SetHeader(http.headers, "Content-Type", "application/json");
  for (const auto& [name, value] : request.Options) SetHeader(http.headers, name, value);
  if (!request.Email.empty()) SetHeader(http.headers, "X-User-Email", request.Email);
  if (!request.Token.empty()) SetHeader(http.headers, "X-User-Token", request.Token);
  return http;
}

Result<HttpResponse> CloudManager::IssueClientRequest(const HttpRequest& request) const {
  return GetClient(ClientSetup::kCloud)->Do(request);
}

Result<JsonResponse> CloudManager::PerformRequest(const JsonRequest& request) const {
  ASSIGN_OR_RETURN(HttpRequest http, BuildJsonRequest(request));
  const auto sent = std::chrono::steady_clock::now();
  Result<HttpResponse> answer = IssueClientRequest(http);
  // Reports before the status is looked at, so a 500 answer counts as reached and only a transport
  // failure counts as not reached.
  ReportAnswer(answer.ok());
  // On success the logged time is the transport's time to the header; on failure it is the
  // steady-clock time since sending.
  LogPerformed("Cloud Request Performed", http, request,
               answer.ok() ? answer->time_to_header
                           : std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - sent));
  if (!answer.ok()) return answer.status();
  return ToJsonResponse(std::move(answer).value());
}

// ---- LanManager ---------------------------------------------------------------

Result<HttpRequest> LanManager::BuildJsonRequest(const JsonRequest& request) const {
  const LanHost host = CurrentLanHost();
  HttpRequest http;
  http.method = request.Verb == "PATCH" ? "PUT" : request.Verb;
  http.url =
      "https://" + host.server_ip + ":" + std::to_string(host.server_port) + "/lan/" + request.Url;
  http.body = request.Data;
  SetHeader(http.headers, "Content-Type", "application/json");
  for (const auto& [name, value] : request.Options) SetHeader(http.headers, name, value);
  if (request.TeamId != 0) SetHeader(http.headers, "TeamId", std::to_string(request.TeamId));
  return http;
}

Result<HttpResponse> LanManager::IssueClientRequest(const HttpRequest& request) const {
  return GetClient(ClientSetup::kLanHost)->Do(request);
}

Result<JsonResponse> LanManager::PerformRequest(const JsonRequest& request) const {
  ASSIGN_OR_RETURN(HttpRequest http, BuildJsonRequest(request));
  const auto sent = std::chrono::steady_clock::now();
  // Unlike the cloud path, nothing is reported to the online hook.
  Result<HttpResponse> answer = IssueClientRequest(http);
  LogPerformed("LAN Request Performed", http, request,
               answer.ok() ? answer->time_to_header
                           : std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - sent));
  if (!answer.ok()) return answer.status();
  return ToJsonResponse(std::move(answer).value());
}

// ---- Processor ------------------------------------------------------------------

Result<JsonRequest> Processor::prepareRequest(std::string_view verb, std::string_view url,
                                              const Body& body) const {
  const Profile profile = CurrentProfile();
  JsonRequest request;
  request.Verb = std::string(verb);
  request.Url = std::string(url);
  request.Email = profile.email;
  request.Token = profile.api_token;
  request.TeamId = profile.team_id;
  // The record encoder has no failing case (a number JSON cannot carry is
  // written as null), so "JSON Marshal failed " is never logged here.
  if (!body.none()) request.Data = body.json();
  return request;
}

Result<std::string> Processor::performRequest(const JsonRequest& request,
                                              int success_status) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The online gate comes before the manager is chosen, so nothing goes out while offline in any
  // mode.
  if (!IsOnline()) return Status::Unavailable(kOfflineText);
  logging::WithFields({{"url", logging::V(request.Url)}}).Debug("API request started");

  Result<JsonResponse> answer = CurrentMode() == AppMode::kLanClient
                                    ? LanManager().PerformRequest(request)
                                    : CloudManager().PerformRequest(request);
  // The transport's own error reaches only the error log; the caller sees only kConnectivityText.
  if (!answer.ok()) {
    logging::WithFields({{"url", logging::V(request.Url)}})
        .Error("API request failed ", answer.status());
    return Status::Unavailable(kConnectivityText);
  }
  // Only an exact match succeeds: for Put, 200 is as much a failure as 500. On a mismatch the log
  // gets the body masked and cut to an excerpt, but the failure's text is the whole raw body.
  if (answer->StatusCode == success_status) return std::move(answer->Body);
  logging::WithFields({{"url", logging::V(request.Url)},
                       {"statusCode", logging::Value(int64_t{answer->StatusCode})},
                       {"expectingStatusCode", logging::Value(int64_t{success_status})},
                       {"body", logging::V(logging::Excerpt(RedactSecrets(answer->Body)))}})
      .Error("API request status code failed");
  return Status::FailedPrecondition(answer->Body);
}

Result<std::string> Processor::PerformForApi(const JsonRequest& request, int success_status) const {
  Result<std::string> body = performRequest(request, success_status);
  if (body.ok()) return body;
  // Every failure of the record-returning verbs prints the two lines. The wrapped status always
  // carries 404, whatever the answer's real status was.
  PrintApiFailure(body.status());
  return Status::Api(404, body.status().message());
}

Status Processor::Put(std::string_view url, const Body& body) const {
  ASSIGN_OR_RETURN(JsonRequest request, prepareRequest("PUT", url, body));
  // Uses performRequest rather than PerformForApi, so Put's failures are neither printed nor made
  // ApiErrors, and the answer body is discarded.
  Result<std::string> answer = performRequest(request, 204);
  return answer.ok() ? Status::Ok() : answer.status();
}

namespace testing {
void ResetKeptClients() {
  // A request already in flight keeps its own shared_ptr copy, while the next GetClient makes a
  // fresh client.
  concurrency::MutexLock lock(clients_mu);
  KeptClient(ClientSetup::kCloud).reset();
  KeptClient(ClientSetup::kLanHost).reset();
}
}  // namespace testing

}  // namespace api
