/*
 * Turns a failed request into a plain-text HTTP answer and, for most failures, first prints the
 * error's text as one line on standard output. Each Trigger function picks a status and a body
 * text and passes both to WriteTextAnswer, which sets the content headers, sends the status and
 * appends a line feed. The printed line goes through WriteLine, which cuts a long text the way the
 * log does.
 */
#include "routes/answers.h"

#include <cstdio>
#include <string>

#include "logging/log.h"

namespace routes {
namespace {

void WriteLine(std::FILE* out, std::string_view text) {
  // An error's text may be a client's or a peer's whole body: the line
  // carries its first kilobyte and its length, as the log does.
  std::string line = logging::Excerpt(text);
  line += '\n';
  // The text and its line feed are joined into one string first, so a single fwrite carries the
  // whole line. The flush makes the line visible at once.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

void PrintLine(std::string_view text) { WriteLine(stdout, text); }

void PrintErrorLine(std::string_view text) { WriteLine(stderr, text); }

void WriteTextAnswer(net::ResponseWriter& w, int status, std::string_view text) {
  // Both headers are set before WriteHeader sends the status, because headers set after it would
  // not be sent.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void TriggerBadRequest(net::ResponseWriter& w, const apperrors::Status& error) {
  PrintLine(error.message());
  WriteTextAnswer(w, 400, error.message());
}

void TriggerUnprocessableRequest(net::ResponseWriter& w, const apperrors::Status& error) {
  PrintLine(error.message());
  WriteTextAnswer(w, 422, error.message());
}

void TriggerUnauthorizedRequest(net::ResponseWriter& w, const apperrors::Status& error) {
  PrintLine(error.message());
  WriteTextAnswer(w, 401, error.message());
}

void TriggerDefaultUnauthorizedRequest(net::ResponseWriter& w) {
  PrintLine(kDefaultUnauthorizedText);
  WriteTextAnswer(w, 401, kDefaultUnauthorizedText);
}

void TriggerInternalErrorResponse(net::ResponseWriter& w, const apperrors::Status& error) {
  PrintLine(error.message());
  WriteTextAnswer(w, 500, kInternalErrorText);
}

void TriggerNotFoundResponse(net::ResponseWriter& w, const apperrors::Status& error) {
  WriteTextAnswer(w, 404, error.message());
}

void NotFound(net::ResponseWriter& w) { WriteTextAnswer(w, 404, kNotFoundText); }

}  // namespace routes
