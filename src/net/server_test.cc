/*
 * Exercises net::Server end to end over real sockets: each test starts a server through the
 * ServerTest fixture with a handler and options, talks to it as an HTTP/1.1 client through
 * TestConn or Fetch, and checks both what the handler saw and what came back on the wire. Handlers
 * run on server threads while assertions run on the test thread, so what a handler records is kept
 * behind a concurrency::Mutex, in atomics, or in promises and Counters that the test waits on
 * before it looks. Handlers that must block wait on a shared_future that the test releases, with a
 * time bound, so a failed expectation ends the wait instead of hanging the suite. TlsServerTest
 * adds a certificate made per test, and several tests run every case both plain and over TLS,
 * resetting server_ between passes.
 */
#include "net/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "concurrency/mutex.h"
#include "concurrency/testing/waits.h"
#include "net/testing/test_client.h"

namespace net {
namespace {

using testing::Fetch;
using testing::GetRequest;
using testing::TestConn;
using testing::TestServer;

// Gives each test its own scratch directory for served files and spools, and one server slot that
// Start fills and TearDown empties.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir(); }
  void TearDown() override {
    // The server goes first: its spool_dir is often dir_, and its connections may still use files
    // there when the directory is removed next.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts a server with these options (port 0 unless set, so the system picks one) and returns
  // the port to connect to; a failed start is recorded as a test failure and yields 0 instead of
  // dereferencing a null server.
  uint16_t Start(Handler handler, ServerOptions options = {}) {
    server_ = TestServer::Start(std::move(options), std::move(handler));
    EXPECT_NE(server_, nullptr);
    return server_ ? server_->port() : 0;
  }

  // Writes content byte for byte (binary mode, so no newline translation) to dir_/name and returns
  // the path; close() comes before the check so that a failed flush also shows as a failure.
  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    EXPECT_TRUE(out) << "cannot write " << path;
    return path;
  }

  // Made fresh in SetUp and removed with everything in it in TearDown.
  std::string dir_;
  // Replaced by each Start; a test may reset it early to stop the server before the next pass.
  std::unique_ptr<TestServer> server_;
};

// One connection carries three requests, the first two in a single write, and the handler copies
// each Request under mu so that the parse can be checked after every answer is in.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsAndParsesThem) {
  concurrency::Mutex mu;
  std::vector<Request> seen;
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    {
      concurrency::MutexLock lock(mu);
      // A copy, so that the checks at the end do not rely on r after the handler has returned.
      seen.push_back(r);
    }
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello ");
    // r.path is the unescaped path, so the first request answers "hello /a b/c" though its target
    // holds %20.
    w.Write(r.path);
  });
  auto conn = TestConn::Connect(port);
  ASSERT_NE(conn, nullptr);
  // Two requests in one write (pipelined), then a third one.
  ASSERT_TRUE(conn->Send(GetRequest("/a%20b/c?x=1&y=%2F") + GetRequest("/second")));
  // Pipelined answers must come back in request order on the one connection, each with a Date
  // header the handler never set.
  for (const std::string want : {"hello /a b/c", "hello /second"}) {
    auto response = conn->ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(200, response->status);
    EXPECT_EQ(want, response->body);
    EXPECT_EQ("text/plain", response->headers.Get("content-type"));
    EXPECT_FALSE(response->headers.Get("Date").empty());
  }
  // Content-Length: 3 frames exactly "abc" as the body of this third request on the same kept
  // connection.
  ASSERT_TRUE(conn->Send("POST /third HTTP/1.1\r\nHost: h:1\r\nContent-Length: 3\r\n\r\nabc"));
  auto third = conn->ReadResponse();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ("hello /third", third->body);

  // Every handler ran before its answer was read, so all three copies are in seen by now; the lock
  // pairs with the one in the handler.
  concurrency::MutexLock lock(mu);
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("GET", seen[0].method);
  // target keeps the escapes as sent; raw_path and raw_query are its two sides of the '?', path is
  // raw_path unescaped, and QueryValue unescapes %2F to "/".
  EXPECT_EQ("/a%20b/c?x=1&y=%2F", seen[0].target);
  EXPECT_EQ("/a%20b/c", seen[0].raw_path);
  EXPECT_EQ("/a b/c", seen[0].path);
  EXPECT_EQ("x=1&y=%2F", seen[0].raw_query);
  EXPECT_EQ("/", seen[0].QueryValue("y"));
  // The first request's host is the Host header GetRequest writes; the hand-written POST carries
  // h:1 instead.
  EXPECT_EQ("test.local", seen[0].host);
  EXPECT_EQ(0u, seen[0].remote_address.rfind("127.0.0.1:", 0));
  // The same address and port on the first and third request shows that they came over one
  // connection.
  EXPECT_EQ(seen[0].remote_address, seen[2].remote_address);  // one connection
  EXPECT_FALSE(seen[0].tls);
  EXPECT_EQ("POST", seen[2].method);
  EXPECT_EQ("abc", seen[2].body);
  EXPECT_EQ("h:1", seen[2].host);
}

// Two connections, one handler held by the test: /fast must be answered while /slow waits, and
// /slow's body tells whether it did.
TEST_F(ServerTest, SlowHandlerDoesNotStallOtherConnections) {
  std::promise<void> fast_done;
  // A shared_future, so the handler can wait on it from a server thread while the test sets the
  // promise.
  auto fast_future = fast_done.get_future().share();
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      // Blocks until the other connection was answered (bounded).
      const bool ok = fast_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      w.Write(ok ? "slow after fast" : "timed out");
      return;
    }
    w.Write("fast");
  });
  // std::launch::async puts /slow on a thread of its own, so it blocks there while the test thread
  // fetches /fast.
  auto slow = std::async(std::launch::async, [&] { return Fetch(port, GetRequest("/slow")); });
  auto fast = Fetch(port, GetRequest("/fast"));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ("fast", fast->body);
  // Released only after /fast's answer was read; a server that served the two in turn would have
  // let /slow time out first.
  fast_done.set_value();
  auto slow_response = slow.get();
  ASSERT_TRUE(slow_response.has_value());
  EXPECT_EQ("slow after fast", slow_response->body);
}

// With one worker thread, every connection shares it: a handler that blocks
// (in a call, or writing to a client that does not read) must not hold up
// the others.
TEST_F(ServerTest, ConnectionsOfAWorkerWhoseHandlerBlocksAreStillServed) {
  // One worker, two standby threads: /block holds a thread in a call and /big holds another in
  // writes that its unread socket cannot take, and three /fast fetches must still be answered
  // meanwhile.
  ServerOptions options;
  options.worker_threads = 1;
  options.standby_threads = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  // 8 MiB, far more than the socket buffers hold, so the /big handler's writes stall until
  // not_reading reads.
  const std::string big(8 * 1024 * 1024, 'b');
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          // Counts entries; the final check of 1 shows /block ran once and was not retried.
          ++blocked;
          // The result is ignored: after 10 s the handler goes on either way, so it cannot outlive
          // the test for long.
          released.wait_for(std::chrono::seconds(10));
          w.Write("unblocked");
        } else if (r.path == "/big") {
          // Larger than the socket buffers: the writes wait for the reader.
          for (size_t at = 0; at < big.size(); at += 64 * 1024) w.Write(big.substr(at, 64 * 1024));
        } else {
          w.Write("fast");
        }
      },
      options);
  auto in_call = TestConn::Connect(port);
  ASSERT_NE(in_call, nullptr);
  ASSERT_TRUE(in_call->Send(GetRequest("/block")));
  auto not_reading = TestConn::Connect(port);
  ASSERT_NE(not_reading, nullptr);
  ASSERT_TRUE(not_reading->Send(GetRequest("/big")));
  // A new connection each time, each answered while both handlers above are still blocked.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto fast = Fetch(port, GetRequest("/fast"));
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ("fast", fast->body);
  }
  // Only now is /block let go; reading not_reading's answer next drains the whole /big answer.
  release.set_value();
  auto unblocked = in_call->ReadResponse();
  ASSERT_TRUE(unblocked.has_value());
  EXPECT_EQ("unblocked", unblocked->body);
  auto whole = not_reading->ReadResponse();
  ASSERT_TRUE(whole.has_value());
  // == inside EXPECT_TRUE reports a mismatch without printing both 8 MiB strings, as EXPECT_EQ
  // would.
  EXPECT_TRUE(whole->body == big);
  EXPECT_EQ(1, blocked.load());
}

// Handlers that wait in calls that do not end (a frozen database), more of
// them than the pool and its standby threads hold, leave a request that
// makes no such call answered: threads stand in for as long as they wait.
TEST_F(ServerTest, RequestsThatMakeNoCallAreAnsweredWhileManyHandlersWait) {
  // Two workers and two standby threads are far fewer than the 40 handlers that wait below, so
  // every one entering shows threads are added beyond standby_threads.
  ServerOptions options;
  options.worker_threads = 2;
  options.standby_threads = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/wait") {
          ++waiting;
          // Up to 20 s, longer than the 5 s poll below, so no handler is freed by its own time-out
          // before the fast request is checked.
          released.wait_for(std::chrono::seconds(20));
          w.Write("waited");
        } else {
          w.Write("fast");
        }
      },
      options);
  // 40 against 2 workers + 2 standby = 4 threads: at least 36 of the waiting handlers need threads
  // started beyond the configured ones.
  constexpr int kWaiting = 40;
  std::vector<std::unique_ptr<TestConn>> held;
  for (int i = 0; i < kWaiting; ++i) {
    held.push_back(TestConn::Connect(port));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_TRUE(held.back()->Send(GetRequest("/wait")));
  }
  // Polls for up to 5 s until each handler has entered; the EXPECT after it then tells a missing
  // thread from a slow start.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waiting.load() < kWaiting && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kWaiting, waiting.load()) << "each waiting request got a thread";
  // Sent while all 40 handlers still wait, so it is answered only if yet another thread serves it.
  auto fast = Fetch(port, GetRequest("/fast"));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ("fast", fast->body);
  release.set_value();
  // After the release, each held connection must still get its own answer.
  for (auto& conn : held) {
    auto waited = conn->ReadResponse();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ("waited", waited->body);
  }
}

// A handler run by a standby thread that leaves the lane once the handler
// returns still has its answer sent: what that thread left for the lane
// wakes the lane's own thread.
TEST_F(ServerTest, AnswersOfHandlersRunByAStandbyThreadAreSent) {
  // Two lanes, connections given to them in turn: the two requests of a
  // round share one, and every other round that is the lane without the
  // listener's timers, which would otherwise wake it.
  ServerOptions options;
  // Two workers and a single standby thread, so the standby thread is the one that takes over
  // /first's lane while its handler sleeps.
  options.worker_threads = 2;
  options.standby_threads = 1;
  std::atomic<bool> first_done{false};
  concurrency::testing::Counter entered;
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/first") {
          // Tells the test this round's /first handler has started, so the connections after it
          // are made while the lane's thread is busy.
          entered.Add();
          // Long enough for the standby thread to join the lane, and to
          // take the second request.
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          // Set before the answer is written; the /second handler's wait keys on it.
          first_done = true;
          w.Write("first");
          return;
        }
        // Ends once the lane's own thread is free again and waits for I/O.
        const auto give_up = std::chrono::steady_clock::now() + concurrency::testing::kWaitBound;
        // Bounded by kWaitBound, so a round in which /first never finishes cannot hold this
        // handler forever.
        while (!first_done && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The 20 ms after first_done covers the time between /first setting the flag and its
        // handler returning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w.Write("second");
      },
      options);
  // Each round opens three connections (first, other_lane, the Fetch), an odd count, so with lanes
  // taken in turn the lane that gets /first alternates: round 0 puts first and Fetch on lane A,
  // round 1 on lane B.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Reset per round, so /second waits for this round's /first, not for the previous one's.
    first_done = false;
    auto first = TestConn::Connect(port);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->Send(GetRequest("/first")));
    // round + 1 because entered counts across all rounds.
    ASSERT_TRUE(entered.AwaitAtLeast(round + 1));
    // Connected and never used: it takes the other lane's turn, so the Fetch below lands on
    // /first's lane.
    auto other_lane = TestConn::Connect(port);
    ASSERT_NE(other_lane, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = Fetch(port, GetRequest("/second"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ("second", second->body);
    // /first's answer is read only after /second's, on its own connection.
    auto answer = first->ReadResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ("first", answer->body);
  }
}

TEST_F(ServerTest, BodiesAndLimits) {
  // memory_body_limit 1000 sends the 5000-byte bodies to the spool, body_limit 100000 caps any
  // body, and header_limit 4096 makes the 5000-byte header overflow.
  ServerOptions options;
  options.memory_body_limit = 1000;
  options.body_limit = 100000;
  options.header_limit = 4096;
  // Spools into dir_, so TearDown removes whatever is left there.
  options.spool_dir = dir_;
  concurrency::Mutex mu;
  std::string body_file;
  std::string spooled;
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        // A spooled body: its file is read inside the handler, since the server removes it after
        // the request.
        if (!r.body_file.empty()) {
          concurrency::MutexLock lock(mu);
          body_file = r.body_file;
          spooled = testing::ReadFileText(r.body_file);
        }
        // Reports where the body landed: "memory=5 file=0" for the small one, "memory=0 file=1"
        // for a spooled one.
        w.Write("memory=" + std::to_string(r.body.size()) +
                " file=" + std::to_string(r.body_file.empty() ? 0 : 1));
      },
      options);
  const std::string big(5000, 'x');
  std::string chunked_big = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk's size line "1000" is hex for 4096 bytes; 30 of them make 122880 bytes, past
  // body_limit 100000, with no Content-Length to tell it in advance.
  for (int i = 0; i < 30; ++i) chunked_big += "1000\r\n" + std::string(4096, 'y') + "\r\n";
  chunked_big += "0\r\n\r\n";
  // One request per case on a fresh connection, with the status and whole body expected back.
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // In the chunked case "1388" is hex for 5000, the whole of big in one chunk; Content-Length
  // 100001 is one byte past body_limit and is refused with no body sent.
  const Case cases[] = {
      {"small body in memory", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 200,
       "memory=5 file=0"},
      {"large body spooled", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + big,
       200, "memory=0 file=1"},
      {"chunked body spooled",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big +
           "\r\n0\r\n\r\n",
       200, "memory=0 file=1"},
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\n\r\n", 413,
       "413 Request Entity Too Large"},
      {"chunked body over the limit", chunked_big, 413, "413 Request Entity Too Large"},
      {"header block over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"malformed request line", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TestConn::Connect(port);
    ASSERT_NE(conn, nullptr);
    conn->Send(c.request);
    auto response = conn->ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(c.status, response->status);
    EXPECT_EQ(c.body, response->body);
    // Each error answer here says Connection: close, and the server then closes the socket.
    if (c.status >= 400) {
      EXPECT_EQ("close", response->headers.Get("Connection"));
      EXPECT_TRUE(conn->WaitClosed());
    }
  }
  // Both spooled cases carried the same 5000 x's, so whichever wrote last, spooled must equal big.
  concurrency::MutexLock lock(mu);
  ASSERT_FALSE(body_file.empty());
  EXPECT_EQ(big, spooled);
}

// A request that is not an upload is refused with 413 as soon as its body
// is known to pass the limit, whatever it holds; one within the limit is kept
// in memory taken once for its declared size.
TEST_F(ServerTest, BodiesOverTheDefaultLimitAreRefusedBeforeTheyAreRead) {
  // Written by the handler on a server thread, read by the test after the answers.
  std::atomic<int> handled{0};
  std::atomic<size_t> size{0}, capacity{0};
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    ++handled;
    size = r.body.size();
    capacity = r.body.capacity();
    w.Write(r.body_file.empty() ? "memory" : "file");
  });
  // 200 MiB, far past the default body_limit of 16 MiB.
  constexpr uint64_t k200MB = 200ULL * 1024 * 1024;
  struct Case {
    std::string name;
    std::string head;
    bool chunked;
  };
  const Case cases[] = {
      {"declared 200 MB", "Content-Length: " + std::to_string(k200MB) + "\r\n", false},
      {"chunked 200 MB", "Transfer-Encoding: chunked\r\n", true},
  };
  // The declared case is known to be too large from its head; the chunked one only once its chunks
  // pass the limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TestConn::Connect(port);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Send("POST /json HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n" +
                           c.head + "\r\n"));
    // The body goes on until the server stops taking it.
    std::atomic<bool> stop{false};
    // Feeds the body from its own thread so the test thread can read the 413 while bytes still
    // flow; it stops at 200 MiB, when stop is set, or when a send fails.
    std::thread sender([&] {
      const std::string piece(64 * 1024, '7');
      char line[32];
      // The hex size line for a 64 KiB chunk, "10000", used only when the body is chunked.
      snprintf(line, sizeof line, "%zx\r\n", piece.size());
      const std::string framed = c.chunked ? line + piece + "\r\n" : piece;
      for (uint64_t sent = 0; sent < k200MB && !stop; sent += piece.size()) {
        if (!conn->Send(framed)) return;
      }
    });
    auto response = conn->ReadResponse();
    // The sender is stopped and the connection shut down before join, since the sender may still
    // be sending when the 413 arrives.
    stop = true;
    conn->Shutdown();
    sender.join();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(413, response->status);
    EXPECT_EQ("close", response->headers.Get("Connection"));
  }
  // Neither oversized request reached the handler.
  EXPECT_EQ(0, handled.load());

  // 12 MiB, under the 16 MiB defaults of body_limit and memory_body_limit, so the body is kept in
  // memory.
  const std::string body(12 * 1024 * 1024, '{');
  auto kept = Fetch(port, "POST /json HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ("memory", kept->body);
  EXPECT_EQ(body.size(), size.load());
  // Capacity equal to size, 12582912 bytes each: the body's memory was taken once for its declared
  // Content-Length, not grown as it arrived.
  EXPECT_EQ(body.size(), capacity.load()) << "memory for the body is its size";
}

// Uploads are streamed to a file as they arrive, past the body limit, up to
// their own limit.
TEST_F(ServerTest, UploadsStreamToAFileUpToTheirOwnLimit) {
  // body_limit 1000 and upload_limit 300000: the 200000-byte upload passes the first limit and
  // stays within the second, while 300001 does not.
  ServerOptions options;
  options.body_limit = 1000;
  options.upload_limit = 300000;
  options.spool_dir = dir_;
  // Only /upload counts as an upload, decided from the head alone.
  options.is_upload = [](const Request& head) { return head.path == "/upload"; };
  concurrency::Mutex mu;
  std::string spooled;
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        concurrency::MutexLock lock(mu);
        // Read inside the handler while the spool file still exists; left empty when the body was
        // in memory.
        spooled = r.body_file.empty() ? "" : testing::ReadFileText(r.body_file);
        w.Write("memory=" + std::to_string(r.body.size()));
      },
      options);
  const std::string big(200000, 'u');
  struct Case {
    std::string name;
    std::string path;
    uint64_t length;
    int status;
  };
  const Case cases[] = {
      {"upload past the body limit", "/upload", big.size(), 200},
      {"upload past its own limit", "/upload", 300001, 413},
      {"other route past the body limit", "/json", 1001, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "POST " + c.path +
                          " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.length) +
                          "\r\n\r\n";
    // Only the accepted case sends its body; the refused ones send just a head, since their 413
    // comes before any body is read.
    if (c.status == 200) request += big;
    auto response = Fetch(port, request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(c.status, response->status);
    if (c.status == 200) {
      // memory=0: the upload's body went to body_file, not Request::body.
      EXPECT_EQ("memory=0", response->body);
      concurrency::MutexLock lock(mu);
      EXPECT_TRUE(spooled == big);
    }
  }
}

// A screen refuses a request by its head: the answer comes before a byte of
// its body is read (none is spooled), however large the body is announced,
// and the connection closes. The screen runs where handlers run: one that
// blocks holds up no other connection of its worker.
TEST_F(ServerTest, AScreenRefusesARequestByItsHeadBeforeAnyOfItsBodyIsRead) {
  // A spool directory of its own, so counting its entries shows whether any body was spooled.
  const std::string spool = dir_ + "/spool";
  std::filesystem::create_directories(spool);
  // Number of entries in spool now; 0 after a refusal shows no body file was made.
  auto spooled_files = [&] {
    return std::distance(std::filesystem::directory_iterator(spool),
                         std::filesystem::directory_iterator());
  };
  ServerOptions options;
  // One worker, so the blocking screen further down shares its worker with the request that must
  // still be answered.
  options.worker_threads = 1;
  options.spool_dir = spool;
  options.is_upload = [](const Request& head) { return head.path == "/upload"; };
  std::atomic<int> screened{0}, handled{0}, bodies_seen_by_screen{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  concurrency::testing::Counter holding;
  // Counts its calls, notes any body it is shown, blocks while the test holds it when Hold is 1,
  // and commits a 401 unless Key is k; when it writes nothing the request goes on to its body and
  // the handler.
  options.check_head = [&](ResponseWriter& w, Request& r) {
    ++screened;
    if (!r.body.empty() || !r.body_file.empty()) ++bodies_seen_by_screen;
    if (r.headers.Get("Hold") == "1") {
      holding.Add();
      released.wait_for(std::chrono::seconds(10));
    }
    if (r.headers.Get("Key") != "k")
      Error(w, "You are not authorized to access this resource.", 401);
  };
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        std::error_code ec;
        w.Write(r.body_file.empty()
                    ? "memory " + std::to_string(r.body.size())
                    : "file " + std::to_string(std::filesystem::file_size(r.body_file, ec)));
      },
      options);

  // 1 GiB announced while the sender stops at 1 MiB, so an answer can only come from the head,
  // never from a finished body.
  constexpr uint64_t k1GB = 1ULL << 30;
  constexpr uint64_t k1MB = 1ULL << 20;
  const std::string gigabyte = "Content-Length: " + std::to_string(k1GB) + "\r\n";
  struct Case {
    std::string name;
    std::string path;
    std::string head;
    bool chunked;
  };
  // The last case goes to a route bound by body_limit: 1 GiB is past it, yet the expected answer
  // is the screen's 401, not 413, so the screen decides first; the Expect case gets the 401 in
  // place of the go-ahead.
  const Case cases[] = {
      {"a 1 GB upload", "/upload", gigabyte, false},
      {"a chunked upload", "/upload", "Transfer-Encoding: chunked\r\n", true},
      {"an upload that waits for 100 Continue", "/upload", gigabyte + "Expect: 100-continue\r\n",
       false},
      {"1 GB to a route with a body limit: refused, not too large", "/json", gigabyte, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TestConn::Connect(port);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Send("POST " + c.path + " HTTP/1.1\r\nHost: h\r\n" + c.head + "\r\n"));
    // The body follows at a steady pace, as from a peer on the network,
    // until the answer comes or 1 MiB is out.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    // Paced at one 64 KiB piece per 50 ms: the 1 MiB cap is 16 pieces, about 0.8 s, so an answer
    // that came from the body would come well after the 401.
    std::thread sender([&] {
      const std::string piece(64 * 1024, '7');
      char line[32];
      snprintf(line, sizeof line, "%zx\r\n", piece.size());
      const std::string framed = c.chunked ? line + piece + "\r\n" : piece;
      while (!stop && sent < k1MB) {
        if (!conn->Send(framed)) return;
        sent += piece.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto response = conn->ReadResponse();
    stop = true;
    // Taken right after the answer and before join, so they show the state at the moment of the
    // refusal.
    const uint64_t sent_when_answered = sent;
    const auto files_when_answered = spooled_files();
    sender.join();
    ASSERT_TRUE(response.has_value()) << "no answer while the body came";
    EXPECT_EQ(401, response->status);
    EXPECT_EQ("You are not authorized to access this resource.\n", response->body);
    EXPECT_EQ("close", response->headers.Get("Connection"));
    // Fewer than 1 MiB out when the 401 came: the answer did not wait for the body.
    EXPECT_LT(sent_when_answered, k1MB);
    EXPECT_EQ(0, files_when_answered);
    EXPECT_TRUE(conn->WaitClosed());
  }
  // Across all four cases the handler never ran and the screen never saw a body.
  EXPECT_EQ(0, handled.load());
  EXPECT_EQ(0, bodies_seen_by_screen.load());
  EXPECT_EQ(0, spooled_files());

  // A request the screen lets on is served as any other.
  const std::string body(300000, 'u');
  // Key: k passes the screen; the 300000 bytes to /upload go to a spool file, whose size the
  // handler reports.
  auto accepted = Fetch(port, "POST /upload HTTP/1.1\r\nHost: h\r\nKey: k\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(200, accepted->status);
  EXPECT_EQ("file 300000", accepted->body);

  // A screen that blocks keeps the single worker's other connections going.
  const int before = screened;
  // On its own thread, since its screen blocks until the release.
  auto held = std::async(std::launch::async, [&] {
    return Fetch(port,
                 "POST /json HTTP/1.1\r\nHost: h\r\nKey: k\r\nHold: 1\r\n"
                 "Content-Length: 4\r\n\r\nbody");
  });
  // Waits until the screen is actually blocking before the other request is sent.
  ASSERT_TRUE(holding.AwaitAtLeast(1));
  // A GET with no body, answered "memory 0" while the single worker's screen is still blocked.
  auto other = Fetch(port, GetRequest("/other"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ("memory 0", other->body);
  release.set_value();
  auto held_answer = held.get();
  ASSERT_TRUE(held_answer.has_value());
  // Once released, the screen passes it (Key is k) and the 4-byte body is read and handled.
  EXPECT_EQ("memory 4", held_answer->body);
  EXPECT_EQ(before + 1, screened.load()) << "a request without a body is not screened";
}

// A request line in absolute form names its host: that is the request's
// host, whatever the Host header says.
TEST_F(ServerTest, AbsoluteFormTargetsNameTheRequestsHost) {
  concurrency::Mutex mu;
  Request seen;
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    concurrency::MutexLock lock(mu);
    seen = r;
    w.Write("ok");
  });
  struct Case {
    std::string target;
    int status;
    std::string host, path, query;
  };
  // The scheme is matched in any case and the port stays in the host; a bare host gets the path
  // "/", a query right after the host is kept, and an empty host or a user part is a 400.
  const Case cases[] = {
      {"http://other.example/version", 200, "other.example", "/version", ""},
      {"HTTPS://127.0.0.1:8080/a%20b?x=1", 200, "127.0.0.1:8080", "/a b", "x=1"},
      {"http://other.example", 200, "other.example", "/", ""},
      {"http://other.example?q=2", 200, "other.example", "/", "q=2"},
      {"/origin/form", 200, "localhost", "/origin/form", ""},
      {"http:///no-host", 400, "", "", ""},
      {"http://user@other.example/", 400, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = Fetch(port, "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(c.status, response->status);
    // A refused target has nothing more to check.
    if (c.status != 200) continue;
    concurrency::MutexLock lock(mu);
    EXPECT_EQ(c.host, seen.host);
    EXPECT_EQ(c.path, seen.path);
    EXPECT_EQ(c.query, seen.raw_query);
    // target keeps the absolute form as sent, and the Host header stays as sent though host was
    // taken from the target.
    EXPECT_EQ(c.target, seen.target);
    EXPECT_EQ("localhost", seen.headers.Get("Host"));
  }
}

TEST_F(ServerTest, BodySpooledFileIsRemovedAfterTheRequest) {
  ServerOptions options;
  // memory_body_limit 10 sends the 20-byte body to a file.
  options.memory_body_limit = 10;
  options.spool_dir = dir_;
  std::string body_file;
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        // Read by the test only after the answer, which the handler writes after setting it.
        body_file = r.body_file;
        w.Write("ok");
      },
      options);
  auto response =
      Fetch(port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ("ok", response->body);
  ASSERT_FALSE(body_file.empty());
  // The file was made inside spool_dir.
  EXPECT_EQ(0u, body_file.rfind(dir_, 0));
  // access() with F_OK fails: the file no longer exists once the answer has come.
  EXPECT_NE(0, access(body_file.c_str(), F_OK));
}

TEST_F(ServerTest, ChainRunsStepsOutermostFirst) {
  std::vector<std::string> order;
  // step(name) builds a middleware that records "name in" before calling next and "name out"
  // after; name is captured by value because the parameter ends with the call, order by reference.
  auto step = [&](std::string name) -> Middleware {
    return [&order, name](ResponseWriter& w, Request& r, const Handler& next) {
      order.push_back(name + " in");
      next(w, r);
      order.push_back(name + " out");
    };
  };
  // Answers 403 without calling next for /stop, so the steps inside it and the final handler never
  // run.
  Middleware answer_early = [&](ResponseWriter& w, Request& r, const Handler& next) {
    if (r.path == "/stop") return Error(w, "stopped", 403);
    next(w, r);
  };
  // Steps are listed outermost first: a wraps b, which wraps answer_early, which wraps the final
  // handler.
  Handler chain = Chain({step("a"), step("b"), answer_early}, [&](ResponseWriter& w, Request&) {
    order.push_back("last");
    w.Write("done");
  });
  const uint16_t port = Start(chain);
  auto response = Fetch(port, GetRequest("/"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ("done", response->body);
  // For "/": a in, b in, last, then unwinding b out, a out.
  EXPECT_EQ((std::vector<std::string>{"a in", "b in", "last", "b out", "a out"}), order);
  order.clear();
  auto stopped = Fetch(port, GetRequest("/stop"));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(403, stopped->status);
  // For /stop "last" is missing, yet a and b still record their "out" as next returns to them.
  EXPECT_EQ((std::vector<std::string>{"a in", "b in", "b out", "a out"}), order);
}

TEST_F(ServerTest, HandlerExceptionIsAnswered500AndServerStaysUp) {
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    // The 8 bytes written before the throw fit the buffer, yet the case expects 200 with "partial
    // " as the body: once the handler has written, the exception does not turn the answer into a
    // 500.
    if (r.path == "/partial") {
      w.Write("partial ");
      throw std::runtime_error("after a partial body");
    }
    if (r.path == "/recovered") {
      // What a recovery step does after catching.
      try {
        throw std::runtime_error("fault");
      } catch (...) {
        w.WriteHeader(500);
        w.Write("The action you requested could not be completed.");
      }
      return;
    }
    // Nothing written before the throw: the server answers 500 "Internal Server Error" itself and
    // serves the next cases.
    throw std::runtime_error("boom");
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/boom", 500, "Internal Server Error\n"},
      {"/partial", 200, "partial "},
      {"/recovered", 500, "The action you requested could not be completed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = Fetch(port, GetRequest(c.path));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(c.status, response->status);
    EXPECT_EQ(c.body, response->body);
  }
}

TEST_F(ServerTest, WriterFramingAndCommit) {
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    // 100 writes of 1000 bytes make 100000, past the 64 KiB buffer, so the answer is sent chunked;
    // byte 25000 starts write 25, and 'a' + 25 is 'z'.
    if (r.path == "/big") {
      // Larger than the writer's buffer and no length: chunked.
      for (int i = 0; i < 100; ++i) w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
      return;
    }
    if (r.path == "/status") {
      w.header().Set("X-Before", "1");
      // The first WriteHeader commits the status and headers: the later 500 and X-After are
      // dropped, and status() reports 201.
      w.WriteHeader(201);
      w.WriteHeader(500);              // ignored
      w.header().Set("X-After", "1");  // ignored
      w.Write(std::to_string(w.status()));
      return;
    }
    if (r.path == "/inject") {
      // A CR LF inside a header value must not start a header line of its own: the answer must
      // carry no Set-Cookie.
      w.header().Set("X-Value", "a\r\nSet-Cookie: evil=1");
      return;
    }
    // 204 with no body, whose answer must carry no Content-Length.
    w.WriteHeader(204);
  });
  auto big = Fetch(port, GetRequest("/big"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ("chunked", big->headers.Get("Transfer-Encoding"));
  ASSERT_EQ(100000u, big->body.size());
  EXPECT_EQ('z', big->body[25 * 1000]);

  auto status = Fetch(port, GetRequest("/status"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(201, status->status);
  EXPECT_EQ("201", status->body);
  EXPECT_EQ("1", status->headers.Get("X-Before"));
  EXPECT_FALSE(status->headers.Has("X-After"));

  auto inject = Fetch(port, GetRequest("/inject"));
  ASSERT_TRUE(inject.has_value());
  EXPECT_FALSE(inject->headers.Has("Set-Cookie"));

  auto empty = Fetch(port, GetRequest("/none"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(204, empty->status);
  EXPECT_FALSE(empty->headers.Has("Content-Length"));

  // An HTTP/1.0 client asking for keep-alive keeps its connection.
  auto conn = TestConn::Connect(port);
  ASSERT_NE(conn, nullptr);
  // Two rounds on one connection: the second succeeds only if the first answer kept it open.
  for (int i = 0; i < 2; ++i) {
    // No Host header, accepted for HTTP/1.0, while an HTTP/1.1 request without one is a 400 in
    // BodiesAndLimits.
    ASSERT_TRUE(conn->Send("GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto response = conn->ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ("keep-alive", response->headers.Get("Connection"));
  }
}

TEST_F(ServerTest, ErrorWritesPlainText) {
  const uint16_t port = Start([](ResponseWriter& w, Request&) {
    // Set before Error, which must replace it: the body that arrives is "404 page not found\n", 19
    // bytes, not 99.
    w.header().Set("Content-Length", "99");
    Error(w, "404 page not found", 404);
  });
  auto response = Fetch(port, GetRequest("/"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(404, response->status);
  // Error ends the message with a newline.
  EXPECT_EQ("404 page not found\n", response->body);
  EXPECT_EQ("text/plain; charset=utf-8", response->headers.Get("Content-Type"));
  EXPECT_EQ("nosniff", response->headers.Get("X-Content-Type-Options"));
}

TEST_F(ServerTest, ServeFileAnswersAsHttpDefines) {
  // 20 bytes, so the ranges below are easy to trace: bytes 15-19 are "fghij", 18-19 are "ij".
  const std::string content = "0123456789abcdefghij";
  const std::string path = WriteFile("file.txt", content);
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    // /missing names a file that does not exist; every other path serves file.txt.
    ServeFile(w, r, r.path == "/missing" ? dir_ + "/none" : path);
  });
  // The file's time, one hour back, as a date.
  struct stat st;
  // The file's mtime feeds If-Modified-Since, If-Range and the other date headers in the cases.
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // Formats a time as an HTTP date in GMT, the form Last-Modified uses.
  auto date = [](time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"whole file", "GET", "", 200, content, ""},
      {"head", "HEAD", "", 200, "", ""},
      {"first bytes", "GET", "Range: bytes=0-3\r\n", 206, "0123", "bytes 0-3/20"},
      {"open range", "GET", "Range: bytes=15-\r\n", 206, "fghij", "bytes 15-19/20"},
      {"suffix range", "GET", "Range: bytes=-2\r\n", 206, "ij", "bytes 18-19/20"},
      {"end past size", "GET", "Range: bytes=18-100\r\n", 206, "ij", "bytes 18-19/20"},
      {"unsatisfiable", "GET", "Range: bytes=20-\r\n", 416, "invalid range: failed to overlap\n",
       "bytes */20"},
      {"malformed range", "GET", "Range: bytes=5-2\r\n", 416, "invalid range\n", "bytes */20"},
      {"not modified", "GET", "If-Modified-Since: " + date(st.st_mtime) + "\r\n", 304, "", ""},
      {"modified", "GET", "If-Modified-Since: " + date(st.st_mtime - 3600) + "\r\n", 200, content,
       ""},
      {"if-range stale", "GET",
       "Range: bytes=0-3\r\nIf-Range: " + date(st.st_mtime - 3600) + "\r\n", 200, content, ""},
      {"if-unmodified-since failed", "GET",
       "If-Unmodified-Since: " + date(st.st_mtime - 3600) + "\r\n", 412, "", ""},
      // "*" names any current representation: the file is there.
      {"if-none-match any", "GET", "If-None-Match: *\r\n", 304, "", ""},
      {"if-none-match any, head", "HEAD", "If-None-Match: *\r\n", 304, "", ""},
      {"if-none-match any, before a range", "GET", "If-None-Match: *\r\nRange: bytes=0-3\r\n", 304,
       "", ""},
      {"if-none-match any, over if-modified-since", "GET",
       "If-None-Match: *\r\nIf-Modified-Since: " + date(st.st_mtime - 3600) + "\r\n", 304, "", ""},
      {"if-none-match of another tag", "GET", "If-None-Match: \"other\"\r\n", 200, content, ""},
      {"if-match any", "GET", "If-Match: *\r\n", 200, content, ""},
      // A range of a unit other than bytes is not understood, so ignored.
      {"range of another unit", "GET", "Range: items=0-5\r\n", 200, content, ""},
      {"range with no unit", "GET", "Range: 0-5\r\n", 200, content, ""},
      {"range unit in capitals", "GET", "Range: BYTES=0-3\r\n", 206, "0123", "bytes 0-3/20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response =
        Fetch(port, c.method + " /file.txt HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n", false,
              c.method == "HEAD");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(c.status, response->status);
    EXPECT_EQ(c.body, response->body);
    EXPECT_EQ(c.content_range, response->headers.Get("Content-Range"));
    // Only whole-file answers are checked for Content-Length 20, type, Last-Modified and
    // Accept-Ranges.
    if (c.status == 200) {
      EXPECT_EQ("20", response->headers.Get("Content-Length"));
      EXPECT_EQ("text/plain; charset=utf-8", response->headers.Get("Content-Type"));
      EXPECT_EQ(date(st.st_mtime), response->headers.Get("Last-Modified"));
      EXPECT_EQ("bytes", response->headers.Get("Accept-Ranges"));
    }
  }
  // A file that cannot be opened answers 404 with Error's text.
  auto missing = Fetch(port, GetRequest("/missing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(404, missing->status);
  EXPECT_EQ("404 page not found\n", missing->body);

  // Several ranges: one multipart answer.
  auto multi = Fetch(port, GetRequest("/file.txt", "Range: bytes=0-1,5-6\r\n"));
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(206, multi->status);
  const std::string type = multi->headers.Get("Content-Type");
  ASSERT_EQ(0u, type.rfind("multipart/byteranges; boundary=", 0));
  // The boundary is whatever follows '=' in Content-Type; the body is then rebuilt around it part
  // by part.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part is a boundary line, its Content-Range and the file's type, a blank line and its
  // bytes (0-1 is "01", 5-6 is "56"); the closing boundary ends in "--".
  EXPECT_EQ("--" + boundary +
                "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                "charset=utf-8\r\n\r\n01\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; "
                "charset=utf-8\r\n\r\n56\r\n--" +
                boundary + "--\r\n",
            multi->body);
}

TEST_F(ServerTest, ServeFileContentTypes) {
  struct Case {
    std::string name;
    std::string type;
  };
  // Type by extension in any case ("a.JPG"), with application/octet-stream for an unknown
  // extension or none.
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.svg", "image/svg+xml"},
      {"a.mp4", "video/mp4"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.woff2", "font/woff2"},
      {"a.bin", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  // One-byte files; only the Content-Type header is checked.
  for (const Case& c : cases) WriteFile(c.name, "x");
  const uint16_t port =
      Start([&](ResponseWriter& w, Request& r) { ServeFile(w, r, dir_ + r.path); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Fetch(port, GetRequest("/" + c.name));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(c.type, response->headers.Get("Content-Type"));
  }
}

TEST_F(ServerTest, LargeFileIsStreamedWholeAndDisconnectMidwayIsHarmless) {
  // 6 MiB + 123 bytes whose values change along the file, so a dropped, repeated or misplaced
  // block shows as a mismatch, which a constant fill would hide.
  std::string content(6 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const std::string path = WriteFile("big.mp4", content);
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) { ServeFile(w, r, path); });
  auto response = Fetch(port, GetRequest("/big.mp4"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(200, response->status);
  EXPECT_TRUE(response->body == content);

  // Clients that read a little and go away.
  for (int i = 0; i < 5; ++i) {
    // Each client reads 1000 bytes and is destroyed at the end of its iteration while the server
    // still has most of the file to send.
    auto conn = TestConn::Connect(port);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Send(GetRequest("/big.mp4")));
    ASSERT_TRUE(conn->ReadSome(1000));
  }
  // After those five, the server still answers: "-10" is the file's last 10 bytes.
  auto again = Fetch(port, GetRequest("/big.mp4", "Range: bytes=-10\r\n"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(content.substr(content.size() - 10), again->body);
}

// Answers whose head goes right before a file (whole, a range, a chunked
// answer's size line) stay whole and in order when the socket's buffer is
// full at any byte of them: a peer that pipelines many requests and reads
// slowly. Heads of several sizes meet a full buffer at different points.
TEST_F(ServerTest, HeadsBeforeFilesArriveWholeToAPeerThatReadsSlowly) {
  // 2000017 bytes of a changing pattern, so a head spliced into the file or bytes out of order
  // show as a mismatch.
  std::string content(2 * 1000 * 1000 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 2);
  const std::string path = WriteFile("image.jpg", content);
  const uint16_t port = Start([&](ResponseWriter& w, Request& r) {
    // A Padding header of pad bytes makes each head a different length, so a full buffer cuts each
    // one at a different byte.
    w.header().Set("Padding", std::string(std::stoul(r.QueryValue("pad")), 'p'));
    // chunked=1 commits the status first, then writes bytes, the whole file and bytes again, so a
    // chunk's size line goes right before the file's bytes.
    if (r.QueryValue("chunked") == "1") {
      w.WriteHeader(200);
      w.Write("before ");
      (void)w.WriteFile(path, 0, content.size());
      w.Write(" after");
      return;
    }
    ServeFile(w, r, path);
  });
  enum Kind { kWhole, kRange, kChunked };
  // Request i picks its kind by i % 3 and its pad as 1 + (i * 9973) % 60000: i = 1 gives 9974, i =
  // 2 gives 19947, i = 7 gives 9812.
  auto request = [](int i) {
    // Heads below the answer queue's batch, so that each travels with its
    // file, and of many sizes.
    const std::string target = "/image.jpg?pad=" + std::to_string(1 + (i * 9973) % 60000);
    switch (i % 3) {
      case kWhole:
        return GetRequest(target);
      case kRange:
        // 25000-1074999 is 1050000 bytes, checked below as substr(25000, 1050000).
        return GetRequest(target, "Range: bytes=25000-1074999\r\n");
      default:
        return GetRequest(target + "&chunked=1");
    }
  };
  constexpr int kAnswers = 120;
  auto conn = TestConn::Connect(port);
  ASSERT_NE(conn, nullptr);
  std::string requests;
  // All 120 requests go in one Send, so their answers queue behind each other.
  for (int i = 0; i < kAnswers; ++i) requests += request(i);
  ASSERT_TRUE(conn->Send(requests));
  // The answers fill the socket's buffers meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < kAnswers; ++i) {
    SCOPED_TRACE(i);
    auto response = conn->ReadResponse();
    ASSERT_TRUE(response.has_value());
    // The Padding length ties each answer to its own request, in order.
    EXPECT_EQ(static_cast<size_t>(1 + (i * 9973) % 60000), response->headers.Get("Padding").size());
    switch (i % 3) {
      case kWhole:
        EXPECT_EQ(200, response->status);
        EXPECT_TRUE(response->body == content);
        break;
      case kRange:
        EXPECT_EQ(206, response->status);
        EXPECT_TRUE(std::string_view(response->body) ==
                    std::string_view(content).substr(25000, 1050000));
        break;
      default:
        EXPECT_EQ(200, response->status);
        EXPECT_TRUE(response->body == "before " + content + " after");
    }
  }
}

TEST_F(ServerTest, ShutdownEndsServeAndClosesOpenConnections) {
  const uint16_t port = Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  auto conn = TestConn::Connect(port);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(GetRequest("/")));
  ASSERT_TRUE(conn->ReadResponse().has_value());
  // After the server stops, the kept connection must be closed from the server's side.
  EXPECT_TRUE(server_->Stop().ok());
  EXPECT_TRUE(conn->WaitClosed());
}

// A server goes at once while a handler is stuck; the handler, once it
// returns, finds what it uses still there (its writes just fail).
TEST_F(ServerTest, DestroyingTheServerDoesNotWaitForAHandlerStillRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::promise<void> returned;
  const uint16_t port = Start([&](ResponseWriter& w, Request&) {
    // Tells the test the handler is running, so the server is destroyed while the handler is
    // inside.
    entered.set_value();
    released.wait_for(std::chrono::seconds(30));
    w.Write(std::string(200000, 'x'));  // more than is buffered: it goes out
    returned.set_value();
  });
  auto conn = TestConn::Connect(port);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(GetRequest("/")));
  entered.get_future().wait();
  // Reset on another thread, so a destructor that waited for the handler shows as a time-out here
  // instead of hanging the test thread.
  auto gone = std::async(std::launch::async, [&] { server_.reset(); });
  ASSERT_EQ(std::future_status::ready, gone.wait_for(std::chrono::seconds(10)))
      << "the server waited for the handler";
  EXPECT_TRUE(conn->WaitClosed());
  // Released only after the server is gone; the handler's write then goes to a closed connection
  // and it must still reach returned.
  release.set_value();
  auto done = returned.get_future();
  // Waiting for returned keeps the promises the handler refers to alive until it is done with
  // them.
  EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerOptions options;
  // All three deadlines at 200 ms, so a quiet kept connection and a half-sent head both close
  // quickly.
  options.idle_timeout = std::chrono::milliseconds(200);
  options.read_timeout = std::chrono::milliseconds(200);
  options.header_timeout = std::chrono::milliseconds(200);
  const uint16_t port = Start([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  auto conn = TestConn::Connect(port);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(GetRequest("/")));
  ASSERT_TRUE(conn->ReadResponse().has_value());
  // No second request is sent, so only the idle deadline can close it.
  EXPECT_TRUE(conn->WaitClosed());
  // A client that sends half a header block is cut off too.
  auto slow = TestConn::Connect(port);
  ASSERT_NE(slow, nullptr);
  // Cut off mid-line, with no blank line to end the header block, so only the header deadline ends
  // it.
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\nHost"));
  EXPECT_TRUE(slow->WaitClosed());
}

// Connections that wait for a request are the cheap ones to give up: at the
// limit, the one that has waited longest goes, and a new client is served.
TEST_F(ServerTest, AtTheConnectionLimitTheConnectionIdleLongestMakesRoom) {
  ServerOptions options;
  // Three slots: the three kept connections fill them, so /new is a fourth.
  options.max_connections = 3;
  const uint16_t port = Start([](ResponseWriter& w, Request& r) { w.Write(r.path); }, options);
  // Three kept connections, idle in this order.
  std::vector<std::unique_ptr<TestConn>> kept;
  for (const char* path : {"/a", "/b", "/c"}) {
    SCOPED_TRACE(path);
    kept.push_back(TestConn::Connect(port));
    ASSERT_NE(kept.back(), nullptr);
    ASSERT_TRUE(kept.back()->Send(GetRequest(path)));
    auto response = kept.back()->ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(path, response->body);
    // A connection counts as idle once the server has seen its answer
    // written, which a loaded machine may note after the client has read
    // it: a pause keeps the idle order plain.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // At the limit, the server closes kept[0], idle longest, and serves this one.
  auto fetched = Fetch(port, GetRequest("/new"));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ("/new", fetched->body);
  EXPECT_TRUE(kept[0]->WaitClosed()) << "the connection idle longest is closed";
  // The others still serve (each new request moves its connection to the
  // end of the line, so these two are not the ones to go).
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kept[i]->Send(GetRequest("/again")));
    auto response = kept[i]->ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ("/again", response->body);
  }
}

TEST_F(ServerTest, AtTheConnectionLimitWithNoneIdleTheNewConnectionIsClosed) {
  ServerOptions options;
  // One slot, held by busy while its handler waits: no connection waits for a request, so the new
  // one is closed.
  options.max_connections = 1;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request&) {
        entered.set_value();
        released.wait_for(std::chrono::seconds(10));
        w.Write("done");
      },
      options);
  auto busy = TestConn::Connect(port);
  ASSERT_NE(busy, nullptr);
  ASSERT_TRUE(busy->Send(GetRequest("/")));
  // busy's request is inside its handler, so its connection does not count as idle.
  entered.get_future().wait();
  auto refused = TestConn::Connect(port);
  ASSERT_NE(refused, nullptr);
  // Unchecked, since the server may already have closed this socket.
  refused->Send(GetRequest("/"));
  // No answer: the new connection was the one closed.
  EXPECT_FALSE(refused->ReadResponse().has_value());
  release.set_value();
  auto response = busy->ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ("done", response->body);
}

// Adds a certificate and key made per test, removed with their directory after the server is gone.
class TlsServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    cert_ = testing::MakeTestCert();
    // A fatal failure in SetUp skips the test body.
    ASSERT_FALSE(cert_.cert_pem.empty()) << "openssl could not make a certificate";
  }
  void TearDown() override {
    ServerTest::TearDown();
    std::filesystem::remove_all(cert_.dir);
  }
  testing::TestCert cert_;
};

TEST_F(TlsServerTest, ServesHttpsWithTheCertificate) {
  ServerOptions options;
  options.tls = true;
  options.cert_file = cert_.cert_file;
  options.key_file = cert_.key_file;
  // 3 MiB + 7 bytes of a changing pattern, enough to span many TLS records.
  std::string content(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 9));
  const std::string path = WriteFile("big.bin", content);
  const uint16_t port = Start(
      [&](ResponseWriter& w, Request& r) {
        // The big file goes through ServeFile; any other path answers "tls <path>" when r.tls is
        // set.
        if (r.path == "/big.bin") return ServeFile(w, r, path);
        w.Write(r.tls ? "tls " + r.path : "plain");
      },
      options);
  // The second argument has the client complete a TLS handshake.
  auto conn = TestConn::Connect(port, true);
  ASSERT_NE(conn, nullptr);
  // Two requests and then a file on one TLS connection: keep-alive holds over TLS too.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn->Send(GetRequest("/lan/x")));
    auto response = conn->ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ("tls /lan/x", response->body);
  }
  ASSERT_TRUE(conn->Send(GetRequest("/big.bin")));
  auto big = conn->ReadResponse();
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->body == content);
}

// The suite is the server's choice, by its own order, forward-secret ones
// first, whatever order the client lists them in; a client that offers
// only a suite without forward secrecy is still served.
TEST_F(TlsServerTest, TheServerPicksTheSuiteByItsOwnOrder) {
  // An RSA certificate for the static-RSA cases; the fixture's certificate serves the ECDSA and
  // TLS 1.3 cases.
  const testing::TestCert rsa = testing::MakeTestCert("localhost", testing::KeyType::kRsa2048);
  ASSERT_FALSE(rsa.cert_pem.empty()) << "openssl could not make a certificate";
  struct Case {
    const char* name;
    bool rsa;
    testing::TlsOffer offer;
    const char* picked;
  };
  // Each offer lists suites in the client's order; picked is what the server must choose, the
  // forward-secret suite wherever the client lists it, and static RSA only when it is offered
  // alone.
  const Case cases[] = {
      {"static RSA listed first",
       true,
       {TLS1_2_VERSION, "AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256", ""},
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"static RSA with GCM before ECDHE with CBC",
       true,
       {TLS1_2_VERSION, "AES256-GCM-SHA384:AES128-SHA:ECDHE-RSA-AES128-SHA", ""},
       "ECDHE-RSA-AES128-SHA"},
      {"static RSA alone", true, {TLS1_2_VERSION, "AES128-SHA256", ""}, "AES128-SHA256"},
      {"ECDSA, SHA-1 CBC listed first",
       false,
       {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384", ""},
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.3",
       false,
       {TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
       "TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.tls = true;
    options.cert_file = c.rsa ? rsa.cert_file : cert_.cert_file;
    options.key_file = c.rsa ? rsa.key_file : cert_.key_file;
    // A new server per case, replacing the previous one in server_.
    const uint16_t port = Start([](ResponseWriter& w, Request&) { w.Write("served"); }, options);
    auto conn = TestConn::ConnectTls(port, c.offer);
    ASSERT_NE(conn, nullptr) << "no handshake";
    // cipher() reports the suite the handshake settled on.
    EXPECT_EQ(c.picked, conn->cipher());
    ASSERT_TRUE(conn->Send(GetRequest("/")));
    auto response = conn->ReadResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ("served", response->body);
  }
  // Removed here, since TearDown removes only cert_.dir.
  std::filesystem::remove_all(rsa.dir);
}

TEST_F(TlsServerTest, ListenFailsClearly) {
  const std::string garbage = WriteFile("garbage.pem", "not a certificate");
  const auto other = testing::MakeTestCert("other");
  // A plain server on a system-chosen port, kept open so that its port is taken for the last case.
  auto busy = Server::Listen(ServerOptions{}, [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(busy.ok());
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    uint16_t port;
    std::string message_part;
  };
  // Each failure message must name its cause: the file, "mismatch" for a key of another
  // certificate, or "bind" for the taken port.
  const Case cases[] = {
      {"missing cert", dir_ + "/none.crt", cert_.key_file, 0, "none.crt"},
      {"missing key", cert_.cert_file, dir_ + "/none.key", 0, "none.key"},
      {"invalid cert", garbage, cert_.key_file, 0, "garbage.pem"},
      {"invalid key", cert_.cert_file, garbage, 0, "garbage.pem"},
      {"key of another cert", cert_.cert_file, other.key_file, 0, "mismatch"},
      {"port taken", cert_.cert_file, cert_.key_file, (*busy)->port(), "bind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.tls = true;
    options.cert_file = c.cert;
    options.key_file = c.key;
    options.port = c.port;
    // Listen alone, never Serve: each failure must come from Listen itself.
    auto server = Server::Listen(options, [](ResponseWriter&, Request&) {});
    ASSERT_FALSE(server.ok());
    EXPECT_NE(std::string::npos, server.status().message().find(c.message_part))
        << server.status().message();
  }
  std::filesystem::remove_all(other.dir);
}

// Clients that hold a connection without finishing a request are cut off by
// the header deadline, not by the (much longer) idle deadline.
TEST_F(TlsServerTest, HeaderDeadlineCutsOffClientsThatNeverFinishTheirRequest) {
  struct Case {
    std::string name;
    bool tls;
    bool handshake;       // for tls: completes the handshake
    std::string first;    // a whole request answered first ("" for none)
    std::string partial;  // then sent, never completed
  };
  const Case cases[] = {
      {"plain: sends nothing", false, false, "", ""},
      {"plain: half a header block", false, false, "", "GET / HTTP/1.1\r\nHost"},
      {"plain: kept connection, half the next request", false, false, GetRequest("/"),
       "GET /next HTTP/1.1\r\n"},
      {"tls: no handshake", true, false, "", ""},
      {"tls: handshake, then nothing", true, true, "", ""},
      {"tls: handshake, half a header block", true, true, "", "GET / HTTP/1.1\r\n"},
  };
  // One server per mode; cases of the other mode are skipped by the check below.
  for (bool tls : {false, true}) {
    ServerOptions options;
    options.tls = tls;
    options.cert_file = cert_.cert_file;
    options.key_file = cert_.key_file;
    // 300 ms against a 10-minute idle deadline, so a close that comes quickly can only come from
    // the header deadline.
    options.header_timeout = std::chrono::milliseconds(300);
    options.idle_timeout = std::chrono::minutes(10);
    const uint16_t port = Start([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
    for (const Case& c : cases) {
      if (c.tls != tls) continue;
      SCOPED_TRACE(c.name);
      // c.handshake decides whether the client completes a TLS handshake; false on a TLS server
      // leaves a bare TCP connection.
      auto conn = TestConn::Connect(port, c.handshake);
      ASSERT_NE(conn, nullptr);
      if (!c.first.empty()) {
        ASSERT_TRUE(conn->Send(c.first));
        ASSERT_TRUE(conn->ReadResponse().has_value());
      }
      if (!c.partial.empty()) ASSERT_TRUE(conn->Send(c.partial));
      EXPECT_TRUE(conn->WaitClosed());
    }
  }
}

// Half-open connections cost the server a little memory, not a thread: a
// new client is answered while a thousand of them are held.
TEST_F(TlsServerTest, NewClientIsAnsweredWhileAThousandHalfOpenConnectionsAreHeld) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServerOptions options;
    options.tls = tls;
    options.cert_file = cert_.cert_file;
    options.key_file = cert_.key_file;
    const uint16_t port = Start([](ResponseWriter& w, Request&) { w.Write("answered"); }, options);
    std::vector<std::unique_ptr<TestConn>> held;
    // 1000 held connections, none with a complete request.
    for (int i = 0; i < 1000; ++i) {
      held.push_back(TestConn::Connect(port));
      ASSERT_NE(held.back(), nullptr) << i;
      // Plain: half a header block; TLS: not even a handshake.
      if (!tls) ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    }
    // tls selects the client's side of each pass.
    auto response = Fetch(port, GetRequest("/"), tls);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ("answered", response->body);
    // The server goes before the next pass starts its own; held's clients go when the pass ends.
    server_.reset();
  }
}

// A handler that streams has each piece sent as it writes it (bytes, a
// small file, a large one; plain or TLS): the peer reads every piece while
// the handler waits for exactly that.
TEST_F(TlsServerTest, StreamedPiecesReachThePeerWhileTheHandlerStillRuns) {
  constexpr int kPieces = 3;
  // Each piece ends with a marker the client reads up to, so a piece counts as received only once
  // all its bytes are in.
  auto marker = [](int i) { return "<piece " + std::to_string(i) + ">"; };
  struct Case {
    std::string name;
    size_t piece_size;  // before its marker
    bool file;
  };
  const Case cases[] = {
      {"bytes", 70 * 1024, false},  // more than is buffered: the answer streams
      {"small file", 1000, true},
      {"large file", 300 * 1024, true},
  };
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "tls " : "plain ") + c.name);
      std::vector<std::string> pieces;
      std::string content;
      for (int i = 0; i < kPieces; ++i) {
        pieces.push_back(std::string(c.piece_size, static_cast<char>('a' + i)) + marker(i));
        content += pieces.back();
      }
      // All three pieces in one file; the handler sends piece i as the range starting at the sum
      // of the sizes before it.
      const std::string path = WriteFile("pieces.bin", content);
      concurrency::testing::Counter seen;
      std::atomic<int> waited_in_vain{0};
      ServerOptions options;
      options.tls = tls;
      options.cert_file = cert_.cert_file;
      options.key_file = cert_.key_file;
      const uint16_t port = Start(
          [&](ResponseWriter& w, Request&) {
            uint64_t offset = 0;
            for (int i = 0; i < kPieces; ++i) {
              if (c.file) {
                EXPECT_TRUE(w.WriteFile(path, offset, pieces[i].size()).ok());
              } else {
                w.Write(pieces[i]);
              }
              offset += pieces[i].size();
              // The handler waits for the client to read piece i before writing the next, so a
              // piece held back until more came or the handler returned makes the wait time out
              // and count here.
              if (!seen.AwaitAtLeast(i + 1)) ++waited_in_vain;
            }
          },
          options);
      auto conn = TestConn::Connect(port, tls);
      ASSERT_NE(conn, nullptr);
      ASSERT_TRUE(conn->Send(GetRequest("/")));
      for (int i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(conn->ReadUntil(marker(i))) << "piece " << i << " did not come";
        // Signals the handler that piece i is in, letting it write the next.
        seen.Add();
      }
      auto response = conn->ReadResponse();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(200, response->status);
      EXPECT_TRUE(response->body == content);
      // Zero: every piece reached the client while the handler still waited on it.
      EXPECT_EQ(0, waited_in_vain.load());
      // Each case and mode gets its own server.
      server_.reset();
    }
  }
}

// A handler busy on other work learns that its client has gone, and not
// before.
TEST_F(TlsServerTest, PeerGoneTellsAHandlerThatItsClientLeft) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    concurrency::testing::Counter entered, noticed;
    // Starts true, so a handler that never ran leaves the check below failing.
    std::atomic<bool> gone_at_first{true};
    ServerOptions options;
    options.tls = tls;
    options.cert_file = cert_.cert_file;
    options.key_file = cert_.key_file;
    const uint16_t port = Start(
        [&](ResponseWriter& w, Request&) {
          // Taken once on entry, while the client is still connected.
          gone_at_first = w.PeerGone();
          entered.Add();
          const auto give_up = std::chrono::steady_clock::now() + concurrency::testing::kWaitBound;
          // Polls every 5 ms, bounded by kWaitBound, so the loop ends even if PeerGone never turns
          // true.
          while (!w.PeerGone() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (w.PeerGone()) noticed.Add();
        },
        options);
    auto conn = TestConn::Connect(port, tls);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Send(GetRequest("/")));
    ASSERT_TRUE(entered.AwaitAtLeast(1));
    EXPECT_FALSE(gone_at_first.load()) << "the client was still there";
    // Destroying the client's side; the handler's poll must then see PeerGone turn true.
    conn.reset();
    EXPECT_TRUE(noticed.AwaitAtLeast(1));
    server_.reset();
  }
}

}  // namespace
}  // namespace net
