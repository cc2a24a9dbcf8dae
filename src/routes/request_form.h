// The form of a LAN request as its handler reads it: the values and file
// parts of a multipart/form-data body, then the query's values; the body is
// read in pieces from memory or from the file the server spooled it to,
// its file parts spooled to temporary files of their own.
// A RequestForm belongs to the one handler that read it; its files are
// removed with it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperrors/status.h"
#include "multipart/form.h"
#include "net/http.h"

namespace routes {

class RequestForm {
 public:
  // Reads the query and, when the request's Content-Type is
  // multipart/form-data, its body within `limits`. A body that cannot be
  // read as a form (another type, malformed, cut short, past a limit)
  // leaves the query's values only; File reports why.
  static RequestForm Parse(const net::Request& r, const multipart::FormLimits& limits = {});

  // The first value of `name`, from the body before the query; "" when
  // neither has one.
  std::string Value(std::string_view name) const;

  // The first file part of the body named `name`. Fails with the reason
  // the body is no form, or NotFound when the form has no such file part.
  apperrors::Result<const multipart::FilePart*> File(std::string_view name) const;

 private:
  RequestForm() = default;
  std::vector<std::pair<std::string, std::string>> query_;
  multipart::Form body_;
  apperrors::Status body_status_;
};

}  // namespace routes
