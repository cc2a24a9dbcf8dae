// A small S3 client on libcurl: head and put of one object, signed with AWS
// Signature Version 4 from static credentials (with the session token when
// there is one). Objects are addressed virtual-host style on the real
// endpoints, or path style below a replacement base address (S3-compatible
// stores, tests). A put streams the file from disk with its length.
// A client holds only values fixed at construction and, when given, the
// shared S3Connections: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apperrors/status.h"
#include "concurrency/mutex.h"

namespace services {

struct S3ClientConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: no token is sent
  // The signing region; empty: "us-east-1" and the global endpoint.
  std::string region;
  // A base address such as "http://127.0.0.1:9000" (no trailing "/"):
  // path-style addresses below it. Empty: the real endpoints.
  std::string endpoint;
  // A transfer that moves no byte for this long is given up.
  std::chrono::seconds no_progress_limit{120};
};

// What S3 answered a put.
struct S3PutAnswer {
  std::string request_id;  // X-Amz-Request-Id, "" when absent
  std::string id2;         // X-Amz-Id-2, "" when absent
};

// Idle transfer handles kept for the next request, each with its open
// connection, so that requests sent one after another (a head and its
// put, file after file, as a lane of the upload pipeline sends them) share
// one connection. At most `kept` idle handles are kept; a request takes one
// (or makes one) and gives it back when done. Safe for concurrent use.
class S3Connections {
 public:
  struct Handle;
  struct HandleFree {
    void operator()(Handle* handle) const;
  };
  using OwnedHandle = std::unique_ptr<Handle, HandleFree>;

  explicit S3Connections(size_t kept = 2) : kept_(kept) {}
  S3Connections(const S3Connections&) = delete;
  S3Connections& operator=(const S3Connections&) = delete;

  // An idle handle, or a new one (null when none can be made).
  OwnedHandle Take() EXCLUDES(mu_);
  void Give(OwnedHandle handle) EXCLUDES(mu_);

 private:
  const size_t kept_;
  concurrency::Mutex mu_;
  std::vector<OwnedHandle> idle_ GUARDED_BY(mu_);
};

class S3Client {
 public:
  // Without `connections` every request has a connection of its own.
  explicit S3Client(S3ClientConfig config, S3Connections* connections = nullptr);

  // Ok when the object exists. Otherwise an error: NotFound for a missing
  // object, Api(status) for another refusal, Unavailable when no answer came.
  apperrors::Status HeadObject(const std::string& bucket, const std::string& key) const;

  // Puts the file's bytes as the object, streamed from disk. A refusal is
  // Api(status) with S3's "<Code>: <Message>" as its text ("HTTP " + the
  // status and its reason when the answer has no body); no answer is
  // Unavailable with the transfer's error; a file that cannot be opened is
  // NotFound or Internal and nothing is sent.
  apperrors::Result<S3PutAnswer> PutObjectFromFile(const std::string& bucket,
                                                   const std::string& key,
                                                   const std::string& file_path,
                                                   const std::string& content_type) const;

  // The object's address (exposed for the tests of the address rule).
  std::string ObjectUrl(const std::string& bucket, const std::string& key) const;

 private:
  S3ClientConfig config_;
  S3Connections* connections_;
};

// Each byte of `key` outside A-Z a-z 0-9 "-_.~/" as %XX; "/" stays.
std::string EscapeS3Key(const std::string& key);

// "<Code>: <Message>" of an S3 error document; the body itself when it
// holds neither.
std::string S3ErrorText(const std::string& body);

}  // namespace services
