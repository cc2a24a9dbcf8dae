#include "setup/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "net/testing/recording_writer.h"

namespace setup {
namespace recovery_test_support {
// A named function of the program, in a module's namespace (the programs
// export those names alone), so that its frame shows in the stack.
[[gnu::noinline]] void ServeFromHere(const CustomRecovery& recovery, net::ResponseWriter& w,
                                     net::Request& r, const net::Handler& next) {
  recovery.ServeHTTP(w, r, next);
  asm volatile("");  // keeps this frame from becoming a tail call
}
}  // namespace recovery_test_support

namespace {

using net::testing::MakeRequest;
using net::testing::RecordingWriter;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CustomRecovery, FaultBeforeAnyWriteIsAnswered500AndReportedOnItsWriter) {
  std::ostringstream out;
  CustomRecovery recovery = NewRecovery(out);
  RecordingWriter w;
  net::Request r = MakeRequest("GET", "/boom");
  recovery_test_support::ServeFromHere(recovery, w, r, [](net::ResponseWriter&, net::Request&) {
    throw std::runtime_error("index out of range");
  });
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "The action you requested could not be completed.");
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(out.str(), StartsWith("[lorvanta] PANIC: index out of range\n"));
  // The stack follows, innermost call first, with demangled names where
  // the program exports them.
  EXPECT_THAT(out.str(), HasSubstr("(setup::recovery_test_support::ServeFromHere("));
  EXPECT_EQ(out.str().back(), '\n');
}

TEST(CustomRecovery, FaultAfterPartOfTheBodyKeepsTheSentStatusAndAppendsTheSentence) {
  std::ostringstream out;
  CustomRecovery recovery = NewRecovery(out);
  RecordingWriter w;
  net::Request r = MakeRequest("GET", "/half");
  recovery.ServeHTTP(w, r, [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(201);
    w.Write("{\"partial\":");
    throw 42;  // not a std::exception
  });
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.body, "{\"partial\":The action you requested could not be completed.");
  EXPECT_THAT(out.str(), StartsWith("[lorvanta] PANIC: unknown fault\n"));
}

TEST(CustomRecovery, NoFaultPassesThroughUntouched) {
  std::ostringstream out;
  CustomRecovery recovery = NewRecovery(out);
  RecordingWriter w;
  net::Request r = MakeRequest("GET", "/");
  recovery.ServeHTTP(w, r, [](net::ResponseWriter& w, net::Request&) { w.Write("fine"); });
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "fine");
  EXPECT_EQ(out.str(), "");
}

TEST(CustomRecovery, StackTextIsCutToStackSize) {
  std::ostringstream out;
  CustomRecovery recovery = NewRecovery(out);
  recovery.StackSize = 10;
  RecordingWriter w;
  net::Request r = MakeRequest("GET", "/");
  recovery.ServeHTTP(w, r,
                     [](net::ResponseWriter&, net::Request&) { throw std::logic_error("x"); });
  const std::string head = "[lorvanta] PANIC: x\n";
  ASSERT_THAT(out.str(), StartsWith(head));
  // At most 10 bytes of stack, then the line end the writer adds.
  EXPECT_LE(out.str().size(), head.size() + 10 + 1);
  EXPECT_EQ(StackText(8192).size() <= 8192, true);
}

}  // namespace
}  // namespace setup
