// The multipart file uploader: sends one local file, streamed from disk, to
// an HTTP(S) address as a multipart/form-data POST (the part "file" first,
// then the form fields), with extra request headers, and tells whether the
// server answered the expected status. Used for the LAN media upload to the
// LAN host, which must present the deployed LAN certificate.
// An Uploader belongs to the task that uses it; uploads share nothing (each
// makes its own client and connection).
#pragma once

#include <map>
#include <string>

#include "apperrors/status.h"

namespace file_uploader {

class Uploader {
 public:
  // `self_signed_ssl` on: only the LAN certificate deployed as
  // "config/cert.crt" is accepted; off: the system's trusted roots.
  Uploader(std::string file_path, std::string url, bool self_signed_ssl);

  // A later value for the same name replaces the earlier one.
  void AddHeader(const std::string& name, std::string value);
  void AddFormValue(const std::string& name, std::string value);

  // Sends the file; ok only when the server answered `success_status_code`.
  // Failures:
  // - the file cannot be opened, or the address does not parse: logged at
  //   error level as "Upload file failed to even begin" directly followed
  //   by the error, field "url"; nothing is sent;
  // - no answer (connection, refused certificate, time-outs: 5 s to dial,
  //   5 s for TLS, 30 s without a byte moving, 30 s from the body's end to
  //   the answer's header): logged as "Upload file failed " and the error;
  // - another status: an error whose text is the status's reason phrase
  //   ("OK", "Unauthorized", "" for a status without one); not logged.
  apperrors::Status Upload(int success_status_code) const;

  const std::string& file_path() const { return file_path_; }
  const std::string& url() const { return url_; }

 private:
  std::string file_path_;
  std::string url_;
  bool self_signed_ssl_;
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::string> form_;
};

inline Uploader NewUploader(std::string file_path, std::string url, bool self_signed_ssl) {
  return Uploader(std::move(file_path), std::move(url), self_signed_ssl);
}

// The standard reason phrase of an HTTP status; "" when it has none.
std::string StatusText(int status);

}  // namespace file_uploader
