// Test peer: moto's S3 server, started on a free loopback port with its
// authentication on, so that every S3 call is checked for Signature
// Version 4. Start-up spends moto's unauthenticated calls on its IAM API to
// make a user with an allow-all policy and one access key, then makes the
// buckets with that key. Objects are read back signed with the same key.
// The program comes from LV_TEST_MOTO_SERVER (scripts/lib.sh
// prepare_s3peer). One peer belongs to one test program; its calls are
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace services::testing {

class S3Peer {
 public:
  // Starts moto and makes `buckets`; ok() tells whether all of it worked
  // and error() why not.
  explicit S3Peer(const std::vector<std::string>& buckets);
  ~S3Peer();  // stops the server
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // "http://127.0.0.1:PORT", no trailing "/".
  std::string endpoint() const { return endpoint_; }
  const std::string& access_key_id() const { return access_key_id_; }
  const std::string& secret_access_key() const { return secret_; }

  // The object's bytes, read with the peer's key; none when it is absent.
  std::optional<std::string> GetObject(const std::string& bucket, const std::string& key) const;
  // The object's Content-Type; "" when it is absent.
  std::string ContentType(const std::string& bucket, const std::string& key) const;
  // Stores an object (signed), as another machine's upload would.
  bool PutObject(const std::string& bucket, const std::string& key, const std::string& body) const;

 private:
  std::string error_;
  std::string endpoint_;
  std::string access_key_id_;
  std::string secret_;
  pid_t pid_ = -1;
};

}  // namespace services::testing
