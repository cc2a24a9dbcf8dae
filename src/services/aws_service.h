// AwsService: puts a play's image or video file into the team's S3 bucket
// unless the object is already there, and fetches fresh storage
// credentials from the cloud service into the application setting
// "s3Credentials", from which the profile takes them.
// Safe for concurrent use: only values fixed at construction and the idle
// S3 connections it keeps (as many as the pipeline has media lanes, so that
// each lane's head and put, file after file, go over one connection); each
// upload makes its own S3 client and reads the profile afresh.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "apperrors/status.h"
#include "models/fields.h"
#include "services/s3_client.h"

namespace services {

inline constexpr char kNoAwsCredentialsText[] = "No available AWS credentials";
// The deployment setting that replaces the S3 base address (path-style
// addresses below it), for S3-compatible stores and tests.
inline constexpr char kS3EndpointVar[] = "LORVANTA_S3_ENDPOINT";

// The cloud service's answer to the credentials request, and the stored
// value of "s3Credentials" (compact JSON, keys in this order).
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string s3_region;
  std::string image_bucket;
  std::string video_bucket;

  LV_VISIT_FIELDS(S3Credentials, s, v) {
    v(models::FieldInfo{"Access_key_id", "access_key_id", "-"}, s.access_key_id);
    v(models::FieldInfo{"Secret_access_key", "secret_access_key", "-"}, s.secret_access_key);
    v(models::FieldInfo{"Session_token", "session_token", "-"}, s.session_token);
    v(models::FieldInfo{"S3_region", "s3_region", "-"}, s.s3_region);
    v(models::FieldInfo{"Image_bucket", "image_bucket", "-"}, s.image_bucket);
    v(models::FieldInfo{"Video_bucket", "video_bucket", "-"}, s.video_bucket);
  }
};
struct CredentialsRecord {
  S3Credentials s3_credentials;
  LV_VISIT_FIELDS(CredentialsRecord, s, v) {
    v(models::FieldInfo{"S3_credentials", "s3_credentials", "-"}, s.s3_credentials);
  }
};
struct AwsCredentials {
  CredentialsRecord credentials;
  LV_VISIT_FIELDS(AwsCredentials, s, v) {
    v(models::FieldInfo{"Credentials", "credentials", "-"}, s.credentials);
  }
};

// The stored text of "s3Credentials": compact, every field present.
std::string EncodeAwsCredentials(const AwsCredentials& credentials);

struct AwsServiceOptions {
  // The S3 base address; empty: the real endpoints. Defaults to the
  // deployment setting kS3EndpointVar.
  std::string s3_endpoint;
  // An S3 transfer that moves no byte for this long is given up.
  std::chrono::seconds no_progress_limit{120};
};
AwsServiceOptions DefaultAwsServiceOptions();

class AwsService {
 public:
  AwsService();  // DefaultAwsServiceOptions()
  explicit AwsService(AwsServiceOptions options);

  // Puts the file at `local_path` under the key `s3_path`: ".mp4" files
  // into the profile's video bucket as "video/mp4", others into the image
  // bucket as "image/jpg"; an object already stored under the key is not
  // sent again. A profile without access key id, secret or video bucket
  // first gets one refresh; still without them: kNoAwsCredentialsText. A
  // put that fails or gets no answer reports a failure to the online
  // status; a refusal whose text holds "expired", "does not exist",
  // "malformed" or "does not match" refreshes the credentials (once per
  // trigger it holds, unless this call refreshed already) and reloads the
  // profile. Returns the put's error, S3's message in its text.
  apperrors::Status UploadFileToS3(const std::string& local_path, const std::string& s3_path) const;

  // GET "v1/credentials" from the cloud service (in every mode, also while
  // offline) and stores the answer as "s3Credentials" when it holds an
  // access key id, a secret and a video bucket; otherwise an error and the
  // stored setting stays. Another status than 200:
  // "services.awsService.RefreshCredentials " and the body. Does not
  // reload the profile.
  apperrors::Status RefreshCredentials() const;

 private:
  AwsServiceOptions options_;
  std::shared_ptr<S3Connections> connections_;
};

// The process's AwsService; it lives as long as the process.
const AwsService& DefaultAwsService();

}  // namespace services
