// The answers every handler of both APIs gives for a failure: plain text in
// one form (text/plain, nosniff, the text and one line feed), most of them
// first printing the error's text on standard output.
// All functions are safe for concurrent use; each writes only to its writer.
#pragma once

#include <string_view>

#include "apperrors/status.h"
#include "net/http.h"

namespace routes {

// The sentence clients get for an internal failure.
inline constexpr std::string_view kInternalErrorText =
    "The action you requested could not be completed.";
inline constexpr std::string_view kDefaultUnauthorizedText =
    "You are not authorized to access this resource.";
inline constexpr std::string_view kNotFoundText = "404 page not found";

// Prints `text` (cut as logging::Excerpt cuts it: at most its first
// kilobyte, then its length) and a line feed on standard output, or
// standard error, in one write, so that concurrent handlers never
// interleave within a line.
void PrintLine(std::string_view text);
void PrintErrorLine(std::string_view text);

// Writes the answer form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", `status`, then `text` and a line feed.
void WriteTextAnswer(net::ResponseWriter& w, int status, std::string_view text);

// 400, 422, 401 with the error's text; each prints the text first.
void TriggerBadRequest(net::ResponseWriter& w, const apperrors::Status& error);
void TriggerUnprocessableRequest(net::ResponseWriter& w, const apperrors::Status& error);
void TriggerUnauthorizedRequest(net::ResponseWriter& w, const apperrors::Status& error);
// 401 with kDefaultUnauthorizedText; prints that text first.
void TriggerDefaultUnauthorizedRequest(net::ResponseWriter& w);
// 500 with kInternalErrorText; prints the error's own text first.
void TriggerInternalErrorResponse(net::ResponseWriter& w, const apperrors::Status& error);
// 404 with the error's text; prints nothing.
void TriggerNotFoundResponse(net::ResponseWriter& w, const apperrors::Status& error);
// The routers' answer for a request no route serves: 404 kNotFoundText,
// nothing printed.
void NotFound(net::ResponseWriter& w);

}  // namespace routes
