/*
 * Checks every failure answer against a table of its expected status, body and printed line,
 * capturing standard output around each call. A second test checks that a very long error text is
 * printed cut while the answer body keeps it whole.
 */
#include "routes/answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/testing/recording_writer.h"

namespace routes {
namespace {

TEST(Answers, EachAnswerHasItsStatusTextFormAndPrintedLine) {
  const apperrors::Status error = apperrors::Status::InvalidArgument("Invalid Authentication");
  struct Case {
    std::string name;
    std::function<void(net::ResponseWriter&)> answer;
    int status;
    std::string body;
    // The printed field is what standard output must hold after the call: the line with its line
    // feed, or empty for the two 404 answers, which print nothing.
    std::string printed;
  } cases[] = {
      {"bad request", [&](auto& w) { TriggerBadRequest(w, error); }, 400,
       "Invalid Authentication\n", "Invalid Authentication\n"},
      {"unprocessable", [&](auto& w) { TriggerUnprocessableRequest(w, error); }, 422,
       "Invalid Authentication\n", "Invalid Authentication\n"},
      {"unauthorized", [&](auto& w) { TriggerUnauthorizedRequest(w, error); }, 401,
       "Invalid Authentication\n", "Invalid Authentication\n"},
      {"default unauthorized", [&](auto& w) { TriggerDefaultUnauthorizedRequest(w); }, 401,
       "You are not authorized to access this resource.\n",
       "You are not authorized to access this resource.\n"},
      {"internal", [&](auto& w) { TriggerInternalErrorResponse(w, error); }, 500,
       "The action you requested could not be completed.\n", "Invalid Authentication\n"},
      {"not found", [&](auto& w) { TriggerNotFoundResponse(w, error); }, 404,
       "Invalid Authentication\n", ""},
      {"router 404", [&](auto& w) { NotFound(w); }, 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::testing::RecordingWriter w;
    ::testing::internal::CaptureStdout();
    c.answer(w);
    // The capture began just before the call, so it holds only what this answer printed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

// An error text as long as a peer's whole answer is printed cut to its
// first kilobyte and its length, as the log carries it; the answer keeps it.
TEST(Answers, ALongErrorTextIsPrintedCut) {
  // The text is 2097152 bytes long, which is the length the cut line must name.
  const std::string text(2 * 1024 * 1024, 'x');
  net::testing::RecordingWriter w;
  ::testing::internal::CaptureStdout();
  TriggerUnprocessableRequest(w, apperrors::Status::InvalidArgument(text));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The expected line is 1024 'x' characters, then the excerpt's length suffix, then the line feed
  // that WriteLine adds.
  EXPECT_EQ(printed, std::string(1024, 'x') + "... (2097152 bytes)\n");
  // The body keeps the whole text plus WriteTextAnswer's single line feed.
  EXPECT_EQ(w.body.size(), text.size() + 1);
}

}  // namespace
}  // namespace routes
