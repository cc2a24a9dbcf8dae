/*
 * Builds one multipart POST from the uploader's file path, headers and form values, and hands it
 * to an HttpTransport set up for the uploader. The constructor flag chooses between the pinned LAN
 * certificate and the system roots. AddHeader and AddFormValue only fill maps, so they must be
 * called before Upload, which reads the maps and can be called more than once. Transport failures
 * are logged and returned unchanged. An answer with any status other than the expected one becomes
 * an Unavailable error that carries the status's reason phrase.
 */
#include "file_uploader/file_uploader.h"

#include <utility>

#include "api/client_setups.h"
#include "api/http_transport.h"
#include "logging/log.h"

namespace file_uploader {

Uploader::Uploader(std::string file_path, std::string url, bool self_signed_ssl)
    : file_path_(std::move(file_path)), url_(std::move(url)), self_signed_ssl_(self_signed_ssl) {}

void Uploader::AddHeader(const std::string& name, std::string value) {
  headers_[name] = std::move(value);
}

void Uploader::AddFormValue(const std::string& name, std::string value) {
  form_[name] = std::move(value);
}

apperrors::Status Uploader::Upload(int success_status_code) const {
  api::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  // Headers, like the form fields below, follow the maps' key order, not the order in which they
  // were added.
  for (const auto& [name, value] : headers_) request.headers.emplace_back(name, value);
  api::MultipartBody body;
  body.file_field = "file";
  body.file_path = file_path_;
  const size_t slash = file_path_.find_last_of('/');
  // The part's file name is the text after the last slash: "/tmp/a/b/c.jpg" gives "c.jpg", and a
  // path without a slash is used whole.
  body.file_name = slash == std::string::npos ? file_path_ : file_path_.substr(slash + 1);
  body.content_type = "application/octet-stream";
  for (const auto& [name, value] : form_) body.fields.emplace_back(name, value);
  request.multipart = std::move(body);

  api::TransportOptions options = api::OptionsFor(api::ClientSetup::kUploader);
  options.certificate = self_signed_ssl_ ? api::ServerCertificate::kDeployedLanCertificate
                                         : api::ServerCertificate::kSystemRoots;
  const api::HttpTransport client(options);
  apperrors::Result<api::HttpResponse> answer = client.Do(request);
  if (!answer.ok()) {
    // The transport refuses with kInvalidArgument only before sending.
    const char* message = answer.status().Is(apperrors::Code::kInvalidArgument)
                              ? "Upload file failed to even begin"
                              : "Upload file failed ";
    // Both messages are logged with the status after them; the trailing space in the second one
    // separates the two.
    logging::WithFields({{"url", logging::V(url_)}}).Error(message, answer.status());
    return answer.status();
  }
  // The match is exact: expecting 201 and getting 200 fails with the text "OK".
  if (answer->status != success_status_code) {
    return apperrors::Status::Unavailable(StatusText(answer->status));
  }
  return apperrors::Status::Ok();
}

// Covers only the codes listed; any other code, such as 306 or 599, gives the empty string.
std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

}  // namespace file_uploader
