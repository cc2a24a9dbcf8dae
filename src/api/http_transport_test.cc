/*
 * Drives HttpTransport against FakePeer servers from the test helpers, one promise per test: which
 * server certificates are accepted, which time-out ends which phase, how a multipart body is laid
 * out, whether connections are reused, when a proxy is used, and that unparsable addresses fail.
 * TlsPeer builds a TLS peer, Pinned a transport pinned to the deployed certificate, Get a bodiless
 * request, and WriteFile plus FilePart a multipart upload. Tests that pin the certificate hold a
 * DeployedCertificateDir for their whole run, since the pinned transport reads config/cert.crt for
 * each request.
 */
#include "api/http_transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "api/testing/fake_peer.h"

namespace api {
namespace {

using std::chrono::milliseconds;
using testing::Answer;
using testing::DeployedCertificateDir;
using testing::FakePeer;
using testing::PeerOptions;
using testing::TestDataPath;

// A peer that speaks TLS with the given certificate and key, both looked up through TestDataPath.
PeerOptions TlsPeer(const std::string& cert, const std::string& key) {
  PeerOptions o;
  o.tls = true;
  o.cert_file = TestDataPath(cert);
  o.key_file = TestDataPath(key);
  return o;
}

// A 5 s overall limit keeps a failing case from hanging; tests of another limit set
// overall_timeout back to 0 (no limit) so that only the limit under test can fire.
TransportOptions Pinned() {
  TransportOptions o;
  o.overall_timeout = milliseconds(5000);
  o.certificate = ServerCertificate::kDeployedLanCertificate;
  return o;
}

// No headers, an empty body and no multipart part, so a GET sends no body.
HttpRequest Get(const std::string& url) { return HttpRequest{"GET", url, {}, "", {}}; }

// Writes `size` bytes of 'v' in 64 KiB pieces, e.g. 100000 bytes as 65536 then 34464; size 0 skips
// the loop and leaves an empty file. Returns the path so it can feed FilePart directly, and the
// 'v' fill is what the multipart test looks for in the sent body.
std::string WriteFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(64 * 1024, 'v');
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

TEST(HttpTransportTest, OnlyTheDeployedCertificateIsAccepted) {
  DeployedCertificateDir dir;
  const HttpTransport transport(Pinned());

  FakePeer lan_host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  lan_host.SetDefault(Answer{200, "", {{"X-Host", "lan"}}, "{\"ok\":true}"});
  auto answer = transport.Do(Get(lan_host.base_url() + "/lan/version"));
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(200, answer->status);
  EXPECT_EQ("{\"ok\":true}", answer->body);
  // Header names compare without regard to case, so "x-host" finds the peer's "X-Host".
  EXPECT_EQ("lan", HeaderValue(answer->headers, "x-host"));

  struct Case {
    const char* cert;
    const char* key;
  };
  // Another self-signed certificate, and one issued by the deployed
  // certificate's own key: both are refused before any request is sent.
  for (const Case& c :
       {Case{"other_cert.pem", "other_key.pem"}, Case{"issued_cert.pem", "issued_key.pem"}}) {
    SCOPED_TRACE(c.cert);
    FakePeer impostor(TlsPeer(c.cert, c.key));
    auto refused = transport.Do(Get(impostor.base_url() + "/lan/version"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(apperrors::Code::kUnavailable, refused.status().code());
    // No request started on either impostor: the refusal happens in the TLS handshake, before a
    // request byte is sent.
    EXPECT_EQ(0, impostor.requests_started());
  }

  // The deployed file is read for each request: without it nothing is sent.
  std::remove("config/cert.crt");
  // Same host that answered above; only the deployed file is gone.
  auto unreadable = transport.Do(Get(lan_host.base_url() + "/lan/version"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(std::string::npos, unreadable.status().message().find("config/cert.crt"));
  // Still the one request from before: the unreadable file stopped this request before it reached
  // the peer, and the message names the path.
  EXPECT_EQ(1u, lan_host.Requests().size());
}

// With the default kSystemRoots the self-signed LAN certificate is refused in the handshake too;
// only failure and the absence of any request are checked, not the code.
TEST(HttpTransportTest, SystemRootsRefuseTheSelfSignedLanCertificate) {
  FakePeer lan_host(TlsPeer("lan_cert.pem", "lan_key.pem"));
  TransportOptions o;
  o.overall_timeout = milliseconds(5000);
  auto refused = HttpTransport(o).Do(Get(lan_host.base_url() + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(0, lan_host.requests_started());
}

TEST(HttpTransportTest, EachTimeOutEndsItsPhase) {
  DeployedCertificateDir dir;
  struct Case {
    const char* name;
    PeerOptions peer;
    Answer answer;
    TransportOptions options;
    const char* text;  // in the failure, or "" for success
  };
  // Header case: only a 200 ms header limit, so the 700 ms answer fails and the 50 ms answer
  // passes.
  TransportOptions header = Pinned();
  header.overall_timeout = milliseconds(0);
  header.header_timeout = milliseconds(200);
  // Handshake case: the peer holds the handshake, so the 200 ms handshake limit fires; the dial
  // limit is set too but the connection itself is made.
  TransportOptions handshake = Pinned();
  handshake.overall_timeout = milliseconds(0);
  handshake.dial_timeout = milliseconds(200);
  handshake.tls_handshake_timeout = milliseconds(200);
  // Overall case: a 300 ms limit on the whole request against a peer that never answers.
  TransportOptions overall = Pinned();
  overall.overall_timeout = milliseconds(300);
  PeerOptions tls = TlsPeer("lan_cert.pem", "lan_key.pem");
  PeerOptions holding = tls;
  holding.hold_handshake = true;
  Answer slow{200, "", {}, "late", milliseconds(700)};
  Answer quick{200, "", {}, "soon", milliseconds(50)};
  Answer silent;
  silent.no_answer = true;
  const Case cases[] = {
      {"header late", tls, slow, header, "timeout awaiting response headers"},
      {"header in time", tls, quick, header, ""},
      {"handshake held", holding, quick, handshake, "TLS handshake timeout"},
      {"no answer", tls, silent, overall, "imed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.peer);
    peer.SetDefault(c.answer);
    auto answer = HttpTransport(c.options).Do(Get(peer.base_url() + "/lan/reachable"));
    // An empty text marks the success case, which must carry the quick answer's body.
    if (*c.text == '\0') {
      ASSERT_TRUE(answer.ok()) << answer.status().message();
      EXPECT_EQ("soon", answer->body);
      continue;
    }
    // Every failing case, whichever phase it ended in, must be kDeadlineExceeded, and the message
    // must contain that case's text as a fragment.
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(apperrors::Code::kDeadlineExceeded, answer.status().code())
        << answer.status().message();
    EXPECT_NE(std::string::npos, answer.status().message().find(c.text))
        << answer.status().message();
  }
}

// The part is always named "clip.mp4" whatever the path, and is followed by the two text fields in
// order; the multipart test checks that the file part comes first.
MultipartBody FilePart(const std::string& path) {
  return MultipartBody{"file",
                       path,
                       "clip.mp4",
                       "application/octet-stream",
                       {{"team_guid", "t-1"}, {"camera_id", "7"}}};
}

TEST(HttpTransportTest, HeaderTimeOutCountsFromTheEndOfTheBody) {
  DeployedCertificateDir dir;
  // The peer takes about three seconds to read a body larger than the
  // socket buffers, then answers: within a 1.5 s header limit only when it
  // counts from the moment the client wrote the body's end.
  PeerOptions slow_reader = TlsPeer("lan_cert.pem", "lan_key.pem");
  // A 6 ms pause per chunk the peer reads is what stretches the 32 MiB upload to about three
  // seconds.
  slow_reader.body_chunk_pause = milliseconds(6);
  FakePeer peer(slow_reader);
  peer.SetDefault(Answer{201, "", {}, ""});
  TransportOptions o = Pinned();
  // No overall limit, so only the header and stall limits apply; a 2 s stall limit sits far above
  // any single 6 ms pause and does not fire.
  o.overall_timeout = milliseconds(0);
  o.header_timeout = milliseconds(1500);
  o.stall_timeout = milliseconds(2000);
  HttpRequest request{"POST", peer.base_url() + "/lan/football_plays/p/source_videos", {}, "", {}};
  // 32 << 20 is 33554432 bytes (32 MiB), far more than the socket buffers hold.
  request.multipart = FilePart(WriteFile(dir.path() + "/clip.mp4", 32 << 20));
  auto answer = HttpTransport(o).Do(request);
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(201, answer->status);
}

TEST(HttpTransportTest, StalledUploadGivesUp) {
  DeployedCertificateDir dir;
  PeerOptions staller = TlsPeer("lan_cert.pem", "lan_key.pem");
  // The peer stops reading the body, so the upload stops moving.
  staller.stall_body = true;
  FakePeer peer(staller);
  TransportOptions o = Pinned();
  o.overall_timeout = milliseconds(0);
  o.stall_timeout = milliseconds(300);
  // A 60 s header limit cannot fire first, so the failure must come from the 300 ms stall limit,
  // recognised by "no bytes moved" in the message.
  o.header_timeout = milliseconds(60000);
  HttpRequest request{"POST", peer.base_url() + "/lan/football_plays/p/source_videos", {}, "", {}};
  request.multipart = FilePart(WriteFile(dir.path() + "/big.mp4", 32 << 20));
  auto answer = HttpTransport(o).Do(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(apperrors::Code::kDeadlineExceeded, answer.status().code());
  EXPECT_NE(std::string::npos, answer.status().message().find("no bytes moved"))
      << answer.status().message();
}

TEST(HttpTransportTest, MultipartBodyStreamsTheFileFirst) {
  DeployedCertificateDir dir;
  FakePeer peer(TlsPeer("lan_cert.pem", "lan_key.pem"));
  peer.SetDefault(Answer{201, "", {}, "{}"});
  // Size 0 checks that an empty file still yields a file part; 100000 spans more than one
  // WriteFile piece.
  for (size_t size : {size_t{0}, size_t{100'000}}) {
    SCOPED_TRACE(size);
    HttpRequest request{"POST", peer.base_url() + "/up", {}, "", {}};
    request.multipart = FilePart(WriteFile(dir.path() + "/f.bin", size));
    auto answer = HttpTransport(Pinned()).Do(request);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    // The last request the peer recorded is the one of this iteration.
    const auto sent = peer.Requests().back();
    const std::string type = sent.Header("Content-Type");
    // rfind at position 0 tests a prefix: the content type must begin with multipart/form-data and
    // carry a boundary.
    ASSERT_EQ(0u, type.rfind("multipart/form-data; boundary=", 0)) << type;
    const std::string body = sent.body;
    const size_t file_part = body.find("name=\"file\"; filename=\"clip.mp4\"");
    const size_t team = body.find("name=\"team_guid\"\r\n\r\nt-1\r\n");
    const size_t camera = body.find("name=\"camera_id\"\r\n\r\n7\r\n");
    ASSERT_NE(std::string::npos, file_part);
    ASSERT_NE(std::string::npos, team);
    ASSERT_NE(std::string::npos, camera);
    EXPECT_LT(file_part, team);
    // The file bytes sit between the part's blank header line and the next boundary's "\r\n--";
    // with size 0 the two are adjacent.
    EXPECT_NE(std::string::npos, body.find("Content-Type: application/octet-stream\r\n\r\n" +
                                           std::string(size, 'v') + "\r\n--"));
  }
  HttpRequest missing{"POST", peer.base_url() + "/up", {}, "", {}};
  missing.multipart = FilePart(dir.path() + "/absent.mp4");
  // Connections are counted before the call: a missing file must fail with kInvalidArgument,
  // naming the file, before any connection opens.
  const int before = peer.connections();
  auto refused = HttpTransport(Pinned()).Do(missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(apperrors::Code::kInvalidArgument, refused.status().code());
  EXPECT_NE(std::string::npos, refused.status().message().find("absent.mp4"));
  EXPECT_EQ(before, peer.connections());
}

TEST(HttpTransportTest, KeptConnectionsAreReused) {
  // A plain peer without TLS, so no certificate set-up is needed.
  FakePeer peer;
  TransportOptions keep;
  keep.overall_timeout = milliseconds(5000);
  TransportOptions fresh = keep;
  fresh.keep_connections = false;
  const HttpTransport kept(keep);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.Do(Get(peer.base_url() + "/a")).ok());
  // Three requests on the keeping transport share one connection; the two requests without reuse
  // open one each, so the peer counts 1 + 2 = 3.
  EXPECT_EQ(1, peer.connections());
  const HttpTransport unkept(fresh);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(unkept.Do(Get(peer.base_url() + "/b")).ok());
  EXPECT_EQ(3, peer.connections());
}

TEST(HttpTransportTest, ProxyOnlyWhenTheSetUpTakesTheEnvironments) {
  FakePeer target;
  target.SetDefault(Answer{200, "", {}, "direct"});
  FakePeer proxy;
  proxy.SetDefault(Answer{200, "", {}, "proxied"});
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  TransportOptions o;
  o.overall_timeout = milliseconds(5000);
  auto direct = HttpTransport(o).Do(Get(target.base_url() + "/page"));
  o.proxy_from_environment = true;
  auto proxied = HttpTransport(o).Do(Get(target.base_url() + "/page"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ("direct", direct->body);
  ASSERT_TRUE(proxied.ok());
  EXPECT_EQ("proxied", proxied->body);
  // The proxy receives the full target address as its request target, as a forward HTTP proxy
  // does.
  EXPECT_EQ(target.base_url() + "/page", proxy.Requests().at(0).target);
}

TEST(HttpTransportTest, AddressesThatDoNotParseSendNothing) {
  // A text that is no address, an unsupported scheme, and a port above 65535; only the failure is
  // checked.
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "https://:99999/lan/x"}) {
    SCOPED_TRACE(url);
    auto answer = HttpTransport(TransportOptions{}).Do(Get(url));
    ASSERT_FALSE(answer.ok());
  }
}

}  // namespace
}  // namespace api
