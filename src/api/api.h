// The request layer: the one road to the remote party, the cloud service
// ("api/" + the "v1/" and "admin/" paths under the configured base address)
// or, in "lanclient" mode, the LAN host's API (HTTPS to its "serverIp" and
// "serverPort" with the prefix "/lan/"). The Processor adds the signed-in
// identity, refuses while offline, checks the status each verb expects,
// decodes the answer and turns every failure into a sentence for the user.
// Safe for concurrent use: the two kept clients are made once and shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_transport.h"
#include "apperrors/status.h"
#include "mapdecode/json_to_struct.h"
#include "models/json_form.h"

namespace api {

inline constexpr char kOfflineText[] =
    "This action requires an active internet connection. Please restore your connection and "
    "try again.";
inline constexpr char kConnectivityText[] =
    "The action you requested could not be completed due to connectivity issues.";

// One outgoing request.
struct JsonRequest {
  std::string Verb;  // "GET", "POST", "PUT" or "PATCH"
  // The path below the remote API; for the cloud only, a whole address
  // when it contains "://". Raw values in it are escaped by the caller
  // (escape.h).
  std::string Url;
  std::string Data;   // the JSON body; empty when none
  std::string Email;  // the profile's e-mail
  std::string Token;  // the profile's API token
  int64_t TeamId = 0;
  std::map<std::string, std::string> Options;  // extra header fields
};

// Its answer, read whole.
struct JsonResponse {
  int StatusCode = 0;
  HeaderFields Header;
  std::string Body;
};

// The body of a request: none, a record in its JSON form, or JSON text.
class Body {
 public:
  static Body None() { return Body(); }
  template <class T>
  static Body Of(const T& record) {
    return Body(models::ToJson(record));
  }
  static Body Json(std::string text) { return Body(std::move(text)); }

  bool none() const { return !has_; }
  const std::string& json() const { return json_; }

 private:
  Body() = default;
  explicit Body(std::string json) : json_(std::move(json)), has_(true) {}
  std::string json_;
  bool has_ = false;
};

// The address, header fields and transport of one kind of remote party.
class RequestManager {
 public:
  virtual ~RequestManager() = default;
  // The HTTP request for `request`; fails for an address that cannot be
  // built.
  virtual apperrors::Result<HttpRequest> BuildJsonRequest(const JsonRequest& request) const = 0;
  // Sends it with the manager's kept client.
  virtual apperrors::Result<HttpResponse> IssueClientRequest(const HttpRequest& request) const = 0;
  // Builds, sends, logs and reads. Fails when the request cannot be built,
  // the transport fails or times out, or the certificate is refused.
  virtual apperrors::Result<JsonResponse> PerformRequest(const JsonRequest& request) const = 0;
};

// The cloud service: the configured base address + "api/" + Url (or Url
// itself when it holds "://"); Content-Type "application/json", the
// Options, X-User-Email and X-User-Token (each when not empty). In "cloud"
// mode every request reports to the online status: any answer a success,
// none a failure. Sign-in, impersonation, camera registration and the S3
// credential refresh call PerformRequest directly, without the online gate
// and the status check.
class CloudManager : public RequestManager {
 public:
  apperrors::Result<HttpRequest> BuildJsonRequest(const JsonRequest& request) const override;
  apperrors::Result<HttpResponse> IssueClientRequest(const HttpRequest& request) const override;
  apperrors::Result<JsonResponse> PerformRequest(const JsonRequest& request) const override;
};

// The LAN host: "https://" + serverIp + ":" + serverPort + "/lan/" + Url; a
// PATCH goes as PUT; Content-Type "application/json", the Options and
// TeamId (when not 0); no e-mail or token. Only the deployed LAN
// certificate is accepted. Reports nothing to the online status.
class LanManager : public RequestManager {
 public:
  apperrors::Result<HttpRequest> BuildJsonRequest(const JsonRequest& request) const override;
  apperrors::Result<HttpResponse> IssueClientRequest(const HttpRequest& request) const override;
  apperrors::Result<JsonResponse> PerformRequest(const JsonRequest& request) const override;
};

// How an answer's body is read into its record.
enum class Decode {
  kByKey,   // by the records' JSON keys
  kByPath,  // by the records' `jpath` tags (dotted paths)
};

// The verbs. Every failure of Get, Post, PatchWithReturn and PutWithReturn
// is an ApiError (Status::Api) with status 404 whose text is the cause's:
// kOfflineText while offline (nothing sent), kConnectivityText when no
// answer came, or the answer's body when its status was not the expected
// one; each also writes "Request returned a 404" and the text as two lines
// on standard output. Put returns the same failures as plain errors.
// On success a verb returns the answer read into a fresh T (value-made, so
// fields that the answer lacks keep T's defaults); a body that cannot be
// read into T gives the decoder's error instead, which is no ApiError.
// The manager is LanManager in "lanclient" mode, CloudManager otherwise.
class Processor {
 public:
  // GET, expects 200.
  template <class T>
  apperrors::Result<T> Get(std::string_view url, const Body& body,
                           Decode decode = Decode::kByKey) const {
    ASSIGN_OR_RETURN(JsonRequest request, prepareRequest("GET", url, body));
    return requestResponse<T>(request, 200, decode);
  }
  // POST, expects 201.
  template <class T>
  apperrors::Result<T> Post(std::string_view url, const Body& body,
                            Decode decode = Decode::kByKey) const {
    ASSIGN_OR_RETURN(JsonRequest request, prepareRequest("POST", url, body));
    return requestResponse<T>(request, 201, decode);
  }
  // PUT, expects 204; the answer is not read.
  apperrors::Status Put(std::string_view url, const Body& body) const;
  // PATCH with X-Request-Options "respond", expects 200. The answer is
  // always read strictly (mapdecode::JSONToFlatStruct), also in "lanclient"
  // mode where the PATCH travels as PUT.
  template <class T>
  apperrors::Result<T> PatchWithReturn(std::string_view url, const Body& body) const {
    ASSIGN_OR_RETURN(JsonRequest request, prepareRequest("PATCH", url, body));
    request.Options["X-Request-Options"] = "respond";
    return requestResponse<T>(request, 200, Decode::kByKey);
  }
  // PUT with X-Request-Options "respond", expects 200.
  template <class T>
  apperrors::Result<T> PutWithReturn(std::string_view url, const Body& body,
                                     Decode decode = Decode::kByKey) const {
    ASSIGN_OR_RETURN(JsonRequest request, prepareRequest("PUT", url, body));
    request.Options["X-Request-Options"] = "respond";
    return requestResponse<T>(request, 200, decode);
  }

 private:
  apperrors::Result<JsonRequest> prepareRequest(std::string_view verb, std::string_view url,
                                                const Body& body) const;
  apperrors::Result<std::string> performRequest(const JsonRequest& request,
                                                int success_status) const;
  // performRequest, wrapping its failure as the ApiError 404.
  apperrors::Result<std::string> PerformForApi(const JsonRequest& request,
                                               int success_status) const;

  template <class T>
  apperrors::Result<T> requestResponse(const JsonRequest& request, int success_status,
                                       Decode decode) const {
    ASSIGN_OR_RETURN(std::string answer, PerformForApi(request, success_status));
    T record{};
    if (request.Verb == "PATCH") {
      RETURN_IF_ERROR(mapdecode::JSONToFlatStruct(answer, &record));
    } else {
      RETURN_IF_ERROR(mapdecode::JSONToStruct(answer, &record, decode == Decode::kByPath));
    }
    return record;
  }
};

// True for the request layer's failure: an ApiError with that status.
inline bool IsApiError(const apperrors::Status& s, int http_status = 404) {
  return s.Is(apperrors::Code::kApi) && s.http_status() == http_status;
}

// Turns a remote party's JSON error body into one sentence (see
// parse_api_error.cc for the reduction). Text that is not JSON, or JSON
// that the reduction cannot read, comes back unchanged. The Status form
// keeps the kind (and HTTP status) of `err` and replaces its text; the text
// form gives an ApiError with HTTP status 0.
apperrors::Status ParseApiError(const apperrors::Status& err);
apperrors::Status ParseApiError(std::string_view text);

namespace testing {
// Test seam: drops the two kept clients, so that the next request makes
// them afresh with the client set-ups as they then stand.
void ResetKeptClients();
}  // namespace testing

}  // namespace api
