#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/connection.h"
#include "db/db.h"
#include "db/testing/session_fixture.h"
#include "logging/log.h"
#include "logging/testing/captured_log.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::J;

// Waits for `f` at most `bound`; a call that never returns (a deadlock, a
// wait that never ends) ends the test program instead of hanging it.
template <class F>
void WithinBound(std::chrono::seconds bound, const char* what, F f) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << bound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  done.get();
}

class PoolOfOneTest : public testing::SessionTest {
 protected:
  std::string UriWithOptions() override {
    return uri_ + (uri_.find('?') == std::string::npos ? "/?" : "&") + "maxPoolSize=1";
  }
};

// Every access function, on its success, not-found and failure paths; with
// one pooled connection a copy kept on any path would block the next call.
void RunEveryPath(int round) {
  std::string coll = "pool" + std::to_string(round % 3);
  Document bad_sel = J(R"({"n": {"$bogus": 1}})");
  Document doc;
  std::vector<Document> docs;
  Upsert(coll, std::nullopt, J(R"({"n": 1, "guid": "g"})")).IgnoreError();
  Upsert(coll, std::nullopt, J(R"({"guid": 1})")).IgnoreError();  // duplicate at times
  Upsert(coll, J(R"({"n": 2})"), J(R"({"n": 2})")).IgnoreError();
  InsertUnique(coll, J(R"({"n": 3})"), J(R"({"n": 3})")).IgnoreError();
  InsertUnique(coll, std::nullopt, J(R"({"n": 3})")).IgnoreError();
  InsertUnique(coll, bad_sel, J(R"({"n": 3})")).IgnoreError();
  Update(coll, J(R"({"n": 1})"), {J(R"({"$set": {"m": 1}})"), false, false, true}, &doc)
      .IgnoreError();
  Update(coll, J(R"({"n": 99})"), {J(R"({"$set": {"m": 1}})"), false, false, true}, &doc)
      .IgnoreError();
  Update(coll, J(R"({"n": 1})"), {J(R"({"$bogus": {"m": 1}})"), false, false, true}, &doc)
      .IgnoreError();
  UpdateAll(coll, J(R"({"n": 1})"), J(R"({"$inc": {"k": 1}})")).IgnoreError();
  UpdateAll(coll, J(R"({"n": 1})"), J(R"({"$bogus": {"k": 1}})")).IgnoreError();
  FindOne(coll, J(R"({"n": 1})"), &doc).IgnoreError();
  FindOne(coll, J(R"({"n": 99})"), &doc).IgnoreError();
  FindOne(coll, bad_sel, &doc).IgnoreError();
  Find(coll, J(R"({"n": 1})"), &doc).IgnoreError();
  Find(coll, bad_sel, &docs).IgnoreError();
  FindAndSort(coll, {}, &docs, {"-n"}).IgnoreError();
  FindAndSort(coll, bad_sel, &docs, {"-n"}).IgnoreError();
  First(coll, J(R"({"n": 99})"), &doc, {"n"}).IgnoreError();
  First(coll, bad_sel, &doc, {"n"}).IgnoreError();
  Count(coll, {}).IgnoreError();
  Count(coll, bad_sel).IgnoreError();
  Pipe(coll, {J(R"({"$match": {"n": 1}})")}, &docs).IgnoreError();
  Pipe(coll, {J(R"({"$bogusStage": 1})")}, &docs).IgnoreError();
  BulkUpdate(coll, {{J(R"({"n": 1})"), J(R"({"$set": {"b": 1}})")},
                    {J(R"({"n": 1})"), J(R"({"$bogus": {"b": 1}})")}})
      .IgnoreError();
  Delete(coll, J(R"({"n": 99})")).IgnoreError();
  Delete(coll, bad_sel).IgnoreError();
  Delete(coll, J(R"({"n": 2})")).IgnoreError();
  DeleteAll(coll, bad_sel).IgnoreError();
  CreateIndex(coll, {"guid"}, true);
  CreateIndex(coll, {}, true);
  {
    auto conn = CopySession();
    if (conn.ok()) conn->FindAll(coll, bad_sel).IgnoreError();
  }
}

TEST_F(PoolOfOneTest, EveryPathGivesItsConnectionBack) {
  WithinBound(120s, "sequential operations on a pool of one", [] {
    for (int i = 0; i < 6; ++i) RunEveryPath(i);
  });
  WithinBound(120s, "concurrent operations on a pool of one", [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 3; ++i) RunEveryPath(t + i);
      });
    }
    for (auto& th : threads) th.join();
  });
  // A held copy is the one connection; once it goes, operations go on.
  WithinBound(30s, "an operation after a released copy", [] {
    { auto conn = CopySession(); }
    EXPECT_TRUE(Count("pool0", {}).ok());
  });
}

// Resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Reads `coll` whole from `threads` threads at once, `rounds` times each:
// the pool lends out about as many connections.
void ReadAtOnce(const std::string& coll, int threads, int rounds, size_t expect_docs) {
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::vector<Document> docs;
        EXPECT_TRUE(Find(coll, {}, &docs).ok());
        EXPECT_EQ(docs.size(), expect_docs);
      }
    });
  }
  for (auto& reader : readers) reader.join();
}

using LargeRepliesTest = testing::SessionTest;

// A long list read on many connections at once leaves no reply-sized
// buffer behind on each of them once the reads are over.
TEST_F(LargeRepliesTest, LeaveNoMemoryBehindOnThePooledConnections) {
  constexpr int kReaders = 8;
  // As the service sets its allocator: large blocks are mapped on their
  // own, so what is freed goes back and what is kept stays counted.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const std::string text(1'000'000, 'x');
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Upsert("big", std::nullopt,
                       J("{\"n\": " + std::to_string(i) + ", \"title\": \"" + text + "\"}"))
                    .ok());
  }
  ASSERT_TRUE(Upsert("small", std::nullopt, J(R"({"n": 1})")).ok());
  // The same readers first read a short list: the connections, the
  // threads' stacks and heaps are there before the first look.
  ReadAtOnce("small", kReaders, 20, 1);
  malloc_trim(0);
  const size_t before = ResidentBytes();
  ReadAtOnce("big", kReaders, 4, 4);
  malloc_trim(0);
  const size_t after = ResidentBytes();
  // Each connection that read the 4 MB list once would keep 4 MiB or more.
  EXPECT_LT(after, before + 12 * 1024 * 1024)
      << "resident before the reads " << before / 1024 << " KiB, after " << after / 1024 << " KiB";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Shell(const std::string& script) {
  return "bash -c 'source " LV_SOURCE_DIR "/scripts/lib.sh && " + script + "' >/dev/null 2>&1";
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether the process lives (a zombie has ended).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// A database server of the test's own on a free port, started and stopped
// when the test says.
class OwnServer {
 public:
  OwnServer()
      : port_(FreePort()),
        pidfile_("/tmp/lv-db-own-" + std::to_string(::getpid()) + "-" + std::to_string(port_) +
                 ".pid") {}
  ~OwnServer() {
    Stop();
    std::remove((pidfile_ + ".log").c_str());
  }
  // The URI, with server selection bounded by `selection_ms` when given.
  std::string Uri(std::optional<int> selection_ms) const {
    std::string uri = "mongodb://127.0.0.1:" + std::to_string(port_);
    if (selection_ms) uri += "/?serverSelectionTimeoutMS=" + std::to_string(*selection_ms);
    return uri;
  }
  int port() const { return port_; }
  bool Start() {
    return std::system(
               Shell("start_dbserver 127.0.0.1 " + std::to_string(port_) + " \"\" " + pidfile_)
                   .c_str()) == 0;
  }
  // Returns once the server's process has ended: it stops accepting
  // connections before it stops serving those it has.
  bool Stop() {
    pid_t pid = 0;
    if (FILE* f = std::fopen(pidfile_.c_str(), "r")) {
      if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
      std::fclose(f);
    }
    if (std::system(Shell("stop_dbserver " + pidfile_).c_str()) != 0) return false;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while ((pid > 0 && Running(pid)) || Accepts(port_)) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

 private:
  int port_;
  std::string pidfile_;
};

// How often `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The dial outlasts many selections that give up: the server comes up
// well after the first of them has. While the server cannot be reached the
// dial says so once, naming the server's address and never the URI's
// credentials; a dial the server then refuses ends with its failure.
TEST(InitializeSessionTest, WaitsForAServerThatStartsLate) {
  struct Case {
    const char* name;
    std::string credentials;  // "user:password@" or empty
    bool connects;
  };
  for (const Case& c : {Case{"no credentials", "", true},
                        Case{"credentials the server refuses", "nobody:s3cret@", false}}) {
    SCOPED_TRACE(c.name);
    OwnServer server;
    std::string uri = server.Uri(/*selection_ms=*/200);
    uri.insert(std::string_view("mongodb://").size(), c.credentials);
    logging::testing::CapturedLog log;
    logging::SetOutputForTesting(log.stream());
    auto started = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(1s);
      return server.Start();
    });
    apperrors::Status s = apperrors::Status::Internal("not run");
    WithinBound(120s, "InitializeSession against a late server", [&] {
      s = InitializeSession({uri, "late"});
    });
    EXPECT_TRUE(started.get());
    logging::SetOutputForTesting(nullptr);
    const std::string text = log.Take();
    EXPECT_EQ(1u, Occurrences(text, "Waiting for the database server at 127.0.0.1:" +
                                        std::to_string(server.port()) + "\""))
        << text;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("nobody")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret")));
    if (c.connects) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(DatabaseName(), "late");
      EXPECT_TRUE(Upsert("x", std::nullopt, Document{{"a", 1}}).ok());
      CloseSession();
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(DatabaseName(), "");
    }
  }
}

// Once connected, an operation on a server that is gone fails (it is
// unavailable, and logged) instead of waiting for it, within the bound the
// URI sets or else the session's own; the session keeps nothing of the
// failure and serves again when the server is back.
TEST(InitializeSessionTest, AnOperationOnAStoppedServerFails) {
  struct Case {
    const char* name;
    std::optional<int> selection_ms;
  };
  for (const Case& c :
       {Case{"bound in the URI", 1000}, Case{"the session's bound", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    OwnServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(InitializeSession({server.Uri(c.selection_ms), "stopped"}).ok());
    logging::testing::CapturedLog log;
    logging::SetOutputForTesting(log.stream());
    EXPECT_TRUE(Upsert("x", Document{{"id", 1}}, Document{{"id", 1}, {"n", 1}}).ok());

    ASSERT_TRUE(server.Stop());
    apperrors::Status write = apperrors::Status::Ok();
    apperrors::Result<int64_t> count = int64_t{0};
    // The first call may fail at once on the connection the server closed;
    // the second has to select a server.
    WithinBound(150s, "operations on a stopped server", [&] {
      write = Upsert("x", Document{{"id", 1}}, Document{{"id", 1}, {"n", 2}});
      count = Count("x", {});
    });
    EXPECT_EQ(write.code(), apperrors::Code::kUnavailable) << write.message();
    const std::string text = log.Take();
    EXPECT_THAT(text, ::testing::HasSubstr("msg=\"DB Upsert Failed "));
    EXPECT_EQ(count.status().code(), apperrors::Code::kUnavailable) << count.status().message();
    EXPECT_THAT(text, ::testing::HasSubstr("msg=\"DB Count Failed "));

    ASSERT_TRUE(server.Start());
    // The client finds the server again on its own; the first call may
    // still meet the connection the old server closed.
    WithinBound(60s, "an operation once the server is back", [&] {
      for (int i = 0; i < 20; ++i) {
        write = Upsert("x", Document{{"id", 1}}, Document{{"id", 1}, {"n", 3}});
        if (write.ok()) return;
      }
    });
    EXPECT_TRUE(write.ok()) << write.message();
    logging::SetOutputForTesting(nullptr);
    CloseSession();
  }
}

TEST(InitializeSessionTest, FailuresAreReturned) {
  std::string uri = testing::ServerUri();
  ASSERT_FALSE(uri.empty()) << "LV_TEST_MONGODB_URI is not set";
  // Not a URI: at once.
  apperrors::Status s = InitializeSession({"not a uri", "x"});
  EXPECT_EQ(s.code(), apperrors::Code::kInvalidArgument) << s.message();
  // The server answers the dial with an error (it knows no such user).
  std::string with_user = "mongodb://nobody:wrong@" + uri.substr(uri.find("//") + 2);
  WithinBound(60s, "a dial the server refuses", [&] { s = InitializeSession({with_user, "x"}); });
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());
  EXPECT_EQ(DatabaseName(), "");
  // Nothing stays open after a failed dial.
  ASSERT_TRUE(InitializeSession({uri, "x"}).ok());
  CloseSession();
}

}  // namespace
}  // namespace db
